#!/usr/bin/env bash
# Benchmarks updatemap against a user-space copy of the same three input files.
#
#   bash bench/bench.sh BUILD_DIR [FACTOR...]     (default factors: 0.25 1 4)
#
# For each size factor it generates a data set with mapgen (factor 1: a full-size 896 x 512
# block map and its statics), then alternates, REPS times each: the tool on the generated
# configuration; "dd bs=1M" of the three inputs into three files on the same disk (reads and
# writes every byte in user space, as the tool must); for information, the same dd into
# temporaries renamed onto the names (the way the tool replaces its outputs), and "cp" of the
# three (which copies inside the kernel). A sync before each timed command keeps writeback of
# one from slowing the next. It prints median wall times, MB/s, the ratio tool / dd and the
# tool's peak resident memory. Last, it times reading a 100,000-line configuration.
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

# dd of the three inputs into the copy directory.
dd_copy() {
    local file
    for file in map.mul staidx.mul statics.mul; do
        dd if="$data/$file" of="$copy/$file" bs=1M status=none
    done
}

# dd of the three inputs into temporaries renamed onto their names, as the tool replaces its
# outputs.
dd_replace() {
    local file
    for file in map.mul staidx.mul statics.mul; do
        dd if="$data/$file" of="$copy/$file.tmp" bs=1M status=none
        mv "$copy/$file.tmp" "$copy/$file"
    done
}

printf '%-7s %9s %9s %9s %7s %10s %9s %9s %9s %9s\n' \
    factor "input MB" "tool s" "dd s" "ratio" "tool MB/s" "dd MB/s" "dd+mv s" "cp s" "peak RSS"
for f in "${factors[@]}"; do
    data=$work/f$f
    run=$work/run-f$f
    copy=$work/copy-f$f
    mkdir -p "$data" "$run" "$copy"
    "$build/mapgen" --out "$data" --factor "$f" --seed 42
    bytes=$(cat "$data/map.mul" "$data/staidx.mul" "$data/statics.mul" | wc -c)
    rm -f "$work"/*.times
    # Peak memory from a run of its own, so that the timed runs carry no extra process.
    (cd "$run" && /usr/bin/time -f %M -o "$work/rss" "$tool" "$data/updatemap.cfg" >/dev/null)
    cd "$run"
    for ((i = 0; i < reps; i++)); do
        timed tool "$tool" "$data/updatemap.cfg" >/dev/null
        timed dd dd_copy
        timed ddmv dd_replace
        timed cp cp "$data/map.mul" "$data/staidx.mul" "$data/statics.mul" "$copy/"
    done
    cd "$work"
    awk -v f="$f" -v b="$bytes" -v t="$(median <tool.times)" -v d="$(median <dd.times)" \
        -v m="$(median <ddmv.times)" -v c="$(median <cp.times)" -v r="$(tail -n 1 rss)" 'BEGIN {
        printf "%-7s %9.1f %9.3f %9.3f %7.2f %10.0f %9.0f %9.3f %9.3f %5.1f MiB\n",
            f, b / 1e6, t / 1e6, d / 1e6, t / d, b / t, b / d, m / 1e6, c / 1e6, r / 1024 }'
    rm -rf "$run" "$copy"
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
    timed cfg "$tool" "$cfg/big.cfg" >/dev/null
done
awk -v t="$(median <"$work/cfg.times")" -v n="$(wc -l <"$cfg/big.cfg")" \
    'BEGIN { printf "configuration of %d lines: %.3f s (median of runs)\n", n, t / 1e6 }'
cd "$work"
rm -rf "$cfg/run"
