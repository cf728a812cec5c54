#!/usr/bin/env bash
# Benchmarks updatemap against a user-space copy of the same three input files.
#
#   bash bench/bench.sh BUILD_DIR [FACTOR...]     (default factors: 1 4)
#
# For each size factor it generates a data set with mapgen (factor 1: a full-size 896 x 512
# block map and its statics), then alternates, REPS times each, with a sync before every timed
# command, three pairs of commands (which of a pair runs first swaps from round to round), after
# one untimed round:
#   re-run     the tool over its outputs of an earlier run, against "dd bs=1M" of the three
#              inputs over earlier copies;
#   first run  the tool with no outputs yet, against "dd bs=1M conv=fsync" to new names (the
#              durable copy that the tool's publishing matches);
#   floor      for information, the tool with --no-sync to new names against plain dd to new
#              names: what the process itself costs.
# It prints median wall times and their ratios, and the tool's peak resident memory. Last, it
# times reading a 100,000-line configuration.
set -euo pipefail

build=$(cd "${1:?usage: bench.sh BUILD_DIR [FACTOR...]}" && pwd)
shift
factors=("$@")
[ "${#factors[@]}" -gt 0 ] || factors=(1 4)
reps=${REPS:-9}
work=${BENCH_DIR:-$build/bench-data}
tool=$build/updatemap
mkdir -p "$work"
rm -f "$work/tool.log"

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
    "$tool" "$@" >/dev/null 2>>"$work/tool.log" || { tail -n 5 "$work/tool.log" >&2; return 1; }
}

# Runs the tool in directory $1 with further arguments.
tool_in() {
    local dir=$1
    shift
    (cd "$dir" && run_tool "$@" "$data/updatemap.cfg")
}

# The timed commands of the three scenarios, for the tool and for dd.
rerun_tool() { timed rerun tool_in "$rerun"; }
rerun_dd() { timed rerun_dd dd_copy "$rerun_dd"; }
first_tool() {
    clear_outputs "$fresh"
    timed first tool_in "$fresh"
}
first_dd() {
    clear_outputs "$fresh_dd"
    timed first_dd dd_copy "$fresh_dd" conv=fsync
}
floor_tool() {
    clear_outputs "$fresh"
    timed floor tool_in "$fresh" --no-sync
}
floor_dd() {
    clear_outputs "$fresh_dd"
    timed floor_dd dd_copy "$fresh_dd"
}

# Median of the times of NAME in seconds.
med() { median <"$work/$1.times"; }

printf '%-7s %8s | %8s %8s %6s | %8s %8s %6s | %8s %8s %6s | %9s\n' factor "input MB" \
    "re-run" "dd" ratio "first" "dd fsync" ratio "floor" "dd new" ratio "peak RSS"
for f in "${factors[@]}"; do
    data=$work/f$f
    rerun=$work/rerun-f$f rerun_dd=$work/rerun-dd-f$f
    fresh=$work/fresh-f$f fresh_dd=$work/fresh-dd-f$f
    mkdir -p "$data" "$rerun" "$rerun_dd" "$fresh" "$fresh_dd"
    "$build/mapgen" --out "$data" --factor "$f" --seed 42
    bytes=$(cat "$data/map.mul" "$data/staidx.mul" "$data/statics.mul" | wc -c)
    # Peak memory from a run of its own, so that the timed runs carry no extra process; it
    # also leaves the outputs that the re-runs replace.
    (cd "$rerun" && /usr/bin/time -f %M -o "$work/rss" "$tool" "$data/updatemap.cfg" >/dev/null 2>>"$work/tool.log")
    dd_copy "$rerun_dd"
    # One untimed round first: right after the data set is generated the disk is still busy
    # with it, which would weigh on whichever command runs first.
    for scenario in rerun first floor; do
        "${scenario}_tool"
        "${scenario}_dd"
    done
    rm -f "$work"/*.times
    for ((i = 0; i < reps; i++)); do
        # Which of a pair goes first swaps from round to round, so that neither always runs
        # while the disk is still busy with what the command before left (freed blocks being
        # discarded).
        for scenario in rerun first floor; do
            if ((i % 2 == 0)); then
                "${scenario}_tool"
                "${scenario}_dd"
            else
                "${scenario}_dd"
                "${scenario}_tool"
            fi
        done
    done
    awk -v f="$f" -v b="$bytes" -v r="$(tail -n 1 "$work/rss")" \
        -v a="$(med rerun)" -v ad="$(med rerun_dd)" -v c="$(med first)" -v cd="$(med first_dd)" \
        -v e="$(med floor)" -v ed="$(med floor_dd)" 'BEGIN {
        printf "%-7s %8.1f | %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f | %5.1f MiB\n",
            f, b / 1e6, a / 1e6, ad / 1e6, a / ad, c / 1e6, cd / 1e6, c / cd, e / 1e6, ed / 1e6,
            e / ed, r / 1024 }'
    rm -rf "$rerun" "$rerun_dd" "$fresh" "$fresh_dd"
done

# Reading a large configuration: 100,000 mapping lines, ranges of up to 400 ids among them,
# with inputs of one block so that the time is the reading.
cfg=$work/config-100k
mkdir -p "$cfg/run"
"$build/mapgen" --out "$cfg" --blocks 1 --seed 42
{ head -n 4 "$cfg/updatemap.cfg"; cat; } >"$cfg/big.cfg" < <("$build/mapgen" --config /dev/stdout --lines 100000 --seed 42)
rm -f "$work/cfg.times"
cd "$cfg/run"
for ((i = 0; i < reps; i++)); do
    timed cfg run_tool "$cfg/big.cfg"
done
awk -v t="$(median <"$work/cfg.times")" -v n="$(wc -l <"$cfg/big.cfg")" \
    'BEGIN { printf "configuration of %d lines: %.3f s (median of runs)\n", n, t / 1e6 }'
cd "$work"
rm -rf "$cfg/run"
echo "The tool's messages during the runs are in $work/tool.log."
