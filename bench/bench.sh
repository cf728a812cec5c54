#!/usr/bin/env bash
# Benchmarks updatemap against a durable copy of the same three input files.
#
#   bash bench/bench.sh BUILD_DIR [FACTOR...]     (default factors: 1 4)
#
# For each size factor it generates a data set with mapgen (factor 1: a full-size 896 x 512
# block map and its statics), then alternates, REPS times each, with a sync before every timed
# command, the tool and its yardsticks in two scenarios (which runs first swaps from round to
# round), after one untimed round:
#   re-run     the tool over its outputs of an earlier run (identical, so they are kept), against
#              "dd bs=1M conv=fsync" of the three inputs over earlier copies, and plain
#              "dd bs=1M" over earlier copies;
#   first run  the tool with no outputs yet, against "dd bs=1M conv=fsync" to new names, and
#              plain "dd bs=1M" to new names.
# The durable dd (conv=fsync) does what the tool does: its outputs are on the disk when it
# ends; the plain dd is shown for information. It prints median wall times, the ratios of the
# tool's to the yardsticks', and the tool's peak resident memory on the data set (whose statics
# index has gaps) and on one whose index has none (each entry's records follow the previous
# entry's).
#
# At factor 1 (a full-size map), a first run limited to two regions and drawing a change picture,
# and limited to the regions alone, against the plain first run, all with --no-sync.
#
# Then, per factor, the statics pass with the index in the order of the data file, reversed,
# and shuffled: the pass alone reading its data file (passes_bench), and whole runs of the tool
# on the statics alone, with their ratios to the sequential order and their peak memory.
# Then it times reading a 100,000-line configuration. Last, for the first factor, what a run
# costs when it writes only what changed, on the working folder's filesystem and on XFS and
# btrfs loop filesystems where they can be made (bench/changed_only.sh).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: bench.sh BUILD_DIR [FACTOR...]}" && pwd)
shift
factors=("$@")
[ "${#factors[@]}" -gt 0 ] || factors=(1 4)
reps=${REPS:-9}
work=${BENCH_DIR:-$build/bench-data}
tool=$build/updatemap
mkdir -p "$work"
rm -f "$work/tool.log"
# Records of remembered runs go to a cache folder of the benchmark's own.
export XDG_CACHE_HOME=$work/cache

now() { date +%s%N; }

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs a command after a sync (so no writeback is pending from the one before) and appends
# its wall time in microseconds to $work/NAME.times.
timed() {
    local times=$work/$1.times
    shift
    sync
    local t0 t1
    t0=$(now)
    "$@"
    t1=$(now)
    echo $(((t1 - t0) / 1000)) >>"$times"
}

# dd of the three inputs into directory $1, with further dd operands after it.
dd_copy() {
    local dir=$1 file
    shift
    for file in map.mul staidx.mul statics.mul; do
        dd if="$data/$file" of="$dir/$file" bs=1M status=none "$@"
    done
}

# Removes the three outputs from directory $1, outside the timing (freeing them costs time).
clear_outputs() {
    rm -f "$1/map.mul" "$1/staidx.mul" "$1/statics.mul"
}

# Runs the tool with its messages (warnings about the generated configurations, the summary)
# kept in a log, which is shown when the tool fails.
run_tool() {
    "${pin[@]}" "$tool" "$@" >/dev/null 2>>"$work/tool.log" || {
        tail -n 5 "$work/tool.log" >&2
        return 1
    }
}
# A command that the tool is run under (taskset), or none.
pin=()

# Runs the tool in directory $1 with --no-sync on configuration $2.
tool_in_cfg() {
    (cd "$1" && run_tool --no-sync "$2")
}

# Runs the tool in directory $1 with further arguments.
tool_in() {
    local dir=$1
    shift
    (cd "$dir" && run_tool "$@" "$data/updatemap.cfg")
}

# The timed commands of the two scenarios, for the tool and for its yardsticks.
# The re-run reads and compares everything (--no-remember): a remembered re-run is a row of
# changed_only.sh.
rerun_tool() { timed rerun tool_in "$rerun" --no-remember; }
rerun_dd_fsync() { timed rerun_dd_fsync dd_copy "$rerun_dd" conv=fsync; }
rerun_dd() { timed rerun_dd dd_copy "$rerun_dd"; }
first_tool() {
    clear_outputs "$fresh"
    timed first tool_in "$fresh"
}
first_dd_fsync() {
    clear_outputs "$fresh_dd"
    timed first_dd_fsync dd_copy "$fresh_dd" conv=fsync
}
first_dd() {
    clear_outputs "$fresh_dd"
    timed first_dd dd_copy "$fresh_dd"
}

# Median of the times of NAME in seconds.
med() { median <"$work/$1.times"; }

# Peak resident memory in KiB of the tool run in directory $1 on configuration $2.
peak_rss() {
    (cd "$1" && /usr/bin/time -f %M -o "$work/rss" "$tool" "$2" >/dev/null 2>>"$work/tool.log")
    tail -n 1 "$work/rss"
}

# Generates in directory $1 the statics of factor $2 with further mapgen arguments, and a
# configuration of its statics alone.
statics_set() {
    local dir=$1 f=$2
    shift 2
    mkdir -p "$dir"
    "$build/mapgen" --out "$dir" --factor "$f" --seed 42 "$@" 2>>"$work/tool.log"
    rm -f "$dir/map.mul"
    grep -v '^MAP=\|^T' "$dir/updatemap.cfg" >"$dir/statics.cfg"
}

printf '%-7s %8s | %8s %8s %6s %8s %6s | %8s %8s %6s %8s %6s | %9s %9s\n' factor "input MB" \
    "re-run" "dd fsync" ratio "dd" ratio "first" "dd fsync" ratio "dd new" ratio "RSS gaps" \
    "no gaps"
for f in "${factors[@]}"; do
    data=$work/f$f
    rerun=$work/rerun-f$f rerun_dd=$work/rerun-dd-f$f
    fresh=$work/fresh-f$f fresh_dd=$work/fresh-dd-f$f
    mkdir -p "$data" "$rerun" "$rerun_dd" "$fresh" "$fresh_dd"
    "$build/mapgen" --out "$data" --factor "$f" --seed 42 2>>"$work/tool.log"
    statics_set "$work/gapless-f$f" "$f" --gapless
    bytes=$(cat "$data/map.mul" "$data/staidx.mul" "$data/statics.mul" | wc -c)
    # Peak memory from runs of their own, so that the timed runs carry no extra process; the
    # first also leaves the outputs that the re-runs replace.
    rss=$(peak_rss "$rerun" "$data/updatemap.cfg")
    rss_gapless=$(peak_rss "$fresh" "$work/gapless-f$f/statics.cfg")
    clear_outputs "$fresh"
    dd_copy "$rerun_dd"
    # One untimed round first: right after the data set is generated the disk is still busy
    # with it, which would weigh on whichever command runs first.
    for scenario in rerun first; do
        "${scenario}_tool"
        "${scenario}_dd_fsync"
        "${scenario}_dd"
    done
    rm -f "$work"/*.times
    for ((i = 0; i < reps; i++)); do
        # Which command goes first swaps from round to round, so that none always runs while
        # the disk is still busy with what the command before left (freed blocks being
        # discarded).
        for scenario in rerun first; do
            if ((i % 2 == 0)); then
                "${scenario}_tool"
                "${scenario}_dd_fsync"
                "${scenario}_dd"
            else
                "${scenario}_dd"
                "${scenario}_dd_fsync"
                "${scenario}_tool"
            fi
        done
    done
    awk -v f="$f" -v b="$bytes" -v r="$rss" -v g="$rss_gapless" \
        -v a="$(med rerun)" -v af="$(med rerun_dd_fsync)" -v ad="$(med rerun_dd)" \
        -v c="$(med first)" -v cf="$(med first_dd_fsync)" -v cd="$(med first_dd)" 'BEGIN {
        printf "%-7s %8.1f | %8.3f %8.3f %6.2f %8.3f %6.2f | %8.3f %8.3f %6.2f %8.3f %6.2f | %5.1f MiB %5.1f MiB\n",
            f, b / 1e6, a / 1e6, af / 1e6, a / af, ad / 1e6, a / ad,
            c / 1e6, cf / 1e6, c / cf, cd / 1e6, c / cd, r / 1024, g / 1024 }'
    if [ "$f" = 1 ]; then
        # The full-size map: the same run limited to two regions that cut through blocks and
        # drawing the change picture, and limited to the regions alone, against the plain run,
        # in turns, all with --no-sync so that the disk does not hide what the regions and the
        # picture cost. Each is a first run into an empty folder, so that all three write their
        # outputs whole: in one folder, a run would keep the outputs of the one before it
        # wherever they are the same, and the medians would compare runs that wrote nothing
        # with runs that wrote everything.
        scoped_dir=$work/scoped-f$f
        mkdir -p "$scoped_dir"
        regions=(--map-size 7168x4096 --region 1001,500,3999,2997 --region 3003,2001,6498,3803)
        scoped=("${regions[@]}" --picture "$scoped_dir/changes.png")
        first_in() {
            clear_outputs "$scoped_dir"
            rm -f "$scoped_dir/changes.png"
            timed "$1" tool_in "$scoped_dir" --no-sync "${@:2}"
        }
        # On every core, and on two (taskset -c 0,1) where taskset is there, as the helper
        # threads of the picture then share them with the passes.
        regions_line=""
        for cores in all two; do
            pin=()
            if [ "$cores" = two ]; then
                command -v taskset >/dev/null 2>&1 || continue
                pin=(taskset -c 0,1)
            fi
            rm -f "$work"/plain.times "$work"/scoped.times "$work"/regions.times
            for ((i = 0; i < reps; i++)); do
                if ((i % 2 == 0)); then
                    first_in plain
                    first_in scoped "${scoped[@]}"
                    first_in regions "${regions[@]}"
                else
                    first_in regions "${regions[@]}"
                    first_in scoped "${scoped[@]}"
                    first_in plain
                fi
            done
            pin=()
            regions_line+=$(awk -v c="$cores" -v p="$(med plain)" -v s="$(med scoped)" -v r="$(med regions)" 'BEGIN {
                printf "full-size first run (--no-sync, %s cores) with two regions and a picture: %.3f s against %.3f s plain, %.2fx (target <= 1.15); the regions alone: %.3f s, %.2fx\n", c, s / 1e6, p / 1e6, s / p, r / 1e6, r / p }')$'\n'
        done
        rm -rf "$scoped_dir"
    fi
    rm -rf "$rerun" "$rerun_dd" "$fresh" "$fresh_dd"
done
echo "targets: re-run <= 0.95 and first run <= 0.90 of dd fsync; peak RSS <= 8 MiB"
[ -z "${regions_line:-}" ] || printf '%s' "$regions_line"

# The order of the index: the statics pass alone (median of passes_bench's runs) and whole runs
# of the tool on the statics alone (--no-sync, medians of alternating runs), sequential
# (gapped, as above), reversed and shuffled.
echo
printf '%-7s %-10s | %10s %6s | %9s %6s | %9s\n' factor order "pass ms" ratio "run s" ratio \
    "peak RSS"
orders=(sequential reversed random)
for f in "${factors[@]}"; do
    for order in "${orders[@]}"; do
        statics_set "$work/$order-f$f" "$f" --order "$order"
    done
    run=$work/order-run
    mkdir -p "$run"
    rm -f "$work"/*.times
    for ((i = 0; i < reps; i++)); do
        for order in "${orders[@]}"; do
            clear_outputs "$run"
            timed "order-$order" tool_in_cfg "$run" "$work/$order-f$f/statics.cfg"
        done
    done
    for order in "${orders[@]}"; do
        pass=$("$build/passes_bench" "$work/$order-f$f" "$reps" | awk '/from the file/ { print $(NF - 1) }')
        [ "$order" != sequential ] || { base_pass=$pass base_run=$(med order-sequential); }
        rss=$(peak_rss "$run" "$work/$order-f$f/statics.cfg")
        clear_outputs "$run"
        awk -v f="$f" -v o="$order" -v p="$pass" -v bp="$base_pass" -v r="$(med "order-$order")" \
            -v br="$base_run" -v m="$rss" 'BEGIN {
            printf "%-7s %-10s | %10.1f %6.2f | %9.3f %6.2f | %5.1f MiB\n", f, o, p, p / bp,
                r / 1e6, r / br, m / 1024 }'
    done
    rm -rf "$run" "$work"/{sequential,reversed,random,gapless}-f"$f"
done
echo "target: reversed and random within 3 times the sequential order"

# Reading a large configuration: 100,000 mapping lines, ranges of up to 400 ids among them,
# with inputs of one block so that the time is the reading.
cfg=$work/config-100k
mkdir -p "$cfg/run"
"$build/mapgen" --out "$cfg" --blocks 1 --seed 42 2>>"$work/tool.log"
{ head -n 4 "$cfg/updatemap.cfg"; cat; } >"$cfg/big.cfg" < <("$build/mapgen" --config /dev/stdout --lines 100000 --seed 42 2>>"$work/tool.log")
rm -f "$work/cfg.times"
cd "$cfg/run"
for ((i = 0; i < reps; i++)); do
    timed cfg run_tool --no-remember "$cfg/big.cfg"
done
awk -v t="$(median <"$work/cfg.times")" -v n="$(wc -l <"$cfg/big.cfg")" \
    'BEGIN { printf "configuration of %d lines: %.3f s (median of runs)\n", n, t / 1e6 }'
cd "$work"
rm -rf "$cfg/run"
bash "$here/changed_only.sh" "$build" "$work" "${factors[0]}" "$reps"
echo "The tool's and the generator's messages during the runs are in $work/tool.log."
