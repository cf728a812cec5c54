#!/usr/bin/env bash
# Benchmarks updatemap against a user-space copy of the same three input files.
#
#   bash bench/bench.sh BUILD_DIR [FACTOR...]     (default factors: 0.25 1 4)
#
# For each size factor it generates a data set with mapgen (factor 1: a full-size 896 x 512
# block map and its statics), then alternates, REPS times each: the tool on the generated
# configuration; "dd bs=1M" of the three inputs into three files on the same disk (reads and
# writes every byte in user space, as the tool must); and "cp" of the three (copies inside the
# kernel, shown for information). A sync before each timed command keeps writeback of one
# from slowing the next. It prints median wall times, MB/s, the ratio tool / dd and
# the tool's peak resident memory. Last, it times reading a 100,000-line configuration.
set -euo pipefail

build=$(cd "${1:?usage: bench.sh BUILD_DIR [FACTOR...]}" && pwd)
shift
factors=("$@")
[ "${#factors[@]}" -gt 0 ] || factors=(0.25 1 4)
reps=${REPS:-9}
work=${BENCH_DIR:-$build/bench-data}
tool=$build/updatemap
mkdir -p "$work"

now() { date +%s%N; }

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-7s %9s %10s %10s %9s %9s %7s %10s %9s\n' \
    factor "input MB" "tool s" "dd s" "tool MB/s" "dd MB/s" "ratio" "cp s" "peak RSS"
for f in "${factors[@]}"; do
    data=$work/f$f
    run=$work/run-f$f
    copy=$work/copy-f$f
    mkdir -p "$data" "$run" "$copy"
    "$build/mapgen" --out "$data" --factor "$f" --seed 42
    bytes=$(cat "$data/map.mul" "$data/staidx.mul" "$data/statics.mul" | wc -c)
    : >"$work/tool.times"; : >"$work/dd.times"; : >"$work/cp.times"
    # Peak memory from a run of its own, so that the timed runs carry no extra process.
    (cd "$run" && /usr/bin/time -f %M -o "$work/rss" "$tool" "$data/updatemap.cfg" >/dev/null)
    cd "$run"
    # Each timed command starts with no writeback pending from the one before.
    for ((i = 0; i < reps; i++)); do
        sync
        t0=$(now)
        "$tool" "$data/updatemap.cfg" >/dev/null
        t1=$(now)
        sync
        t1b=$(now)
        for name in map.mul staidx.mul statics.mul; do
            dd if="$data/$name" of="$copy/$name" bs=1M status=none
        done
        t2=$(now)
        sync
        t2b=$(now)
        cp "$data/map.mul" "$data/staidx.mul" "$data/statics.mul" "$copy/"
        t3=$(now)
        echo $(((t1 - t0) / 1000)) >>"$work/tool.times"
        echo $(((t2 - t1b) / 1000)) >>"$work/dd.times"
        echo $(((t3 - t2b) / 1000)) >>"$work/cp.times"
    done
    tool_us=$(median <"$work/tool.times")
    dd_us=$(median <"$work/dd.times")
    cp_us=$(median <"$work/cp.times")
    rss_kb=$(tail -n 1 "$work/rss")
    cd "$work"
    awk -v f="$f" -v b="$bytes" -v t="$tool_us" -v d="$dd_us" -v c="$cp_us" -v r="$rss_kb" 'BEGIN {
        printf "%-7s %9.1f %10.3f %10.3f %9.0f %9.0f %7.2f %10.3f %6.1f MiB\n",
            f, b / 1e6, t / 1e6, d / 1e6, b / t, b / d, t / d, c / 1e6, r / 1024 }'
    rm -rf "$run" "$copy"
done

# Reading a large configuration: 100,000 mapping lines, ranges of up to 400 ids among them,
# with inputs of one block so that the time is the reading.
cfg=$work/config-100k
mkdir -p "$cfg/run"
"$build/mapgen" --out "$cfg" --blocks 1 --seed 42
{ head -n 4 "$cfg/updatemap.cfg"; cat; } >"$cfg/big.cfg" < <("$build/mapgen" --config /dev/stdout --lines 100000 --seed 42)
: >"$work/cfg.times"
cd "$cfg/run"
for ((i = 0; i < reps; i++)); do
    t0=$(now)
    "$tool" "$cfg/big.cfg" >/dev/null
    t1=$(now)
    echo $(((t1 - t0) / 1000)) >>"$work/cfg.times"
done
awk -v t="$(median <"$work/cfg.times")" -v n="$(wc -l <"$cfg/big.cfg")" \
    'BEGIN { printf "configuration of %d lines: %.3f s (median of runs)\n", n, t / 1e6 }'
cd "$work"
rm -rf "$cfg/run"
