#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from seeds made of the bundled example, and fails
# on any finding.
#
#   bash fuzz/run-all.sh BUILD_DIR SECONDS
set -euo pipefail
build=$(cd "${1:?usage: run-all.sh BUILD_DIR SECONDS}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$build/fuzz-work
rm -rf "$work"
mkdir -p "$work"/{config,map,statics}/{seeds,corpus} "$work/artifacts"

# Seeds: the example configuration; example map blocks behind a header of two terrain mappings
# (count, then id/value pairs) and a read size; example index entries and records behind a
# header of one art and one hue mapping, a read size and the index length.
cp "$root/examples/example.cfg" "$work/config/seeds/example.cfg"
printf 'T:1=2\nMAP=in\\map.mul\nA:0x10-0x20=5\nH:5=33 // hue\n' >"$work/config/seeds/small.cfg"
{ printf '\x02\x6d\x32\x6e\x32\xfc\x05\x01\x00\x07'; head -c 600 "$root/examples/in/map.mul"; } \
    >"$work/map/seeds/blocks"
{ printf '\x01\xf8\x25\xf9\x25\x01\xf9\x25\x21\x00\x00\x78\x00'
  head -c 120 "$root/examples/in/staidx.mul"; head -c 400 "$root/examples/in/statics.mul"; } \
    >"$work/statics/seeds/entries"

status=0
for target in config map statics; do
    log=$work/$target.log
    if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
        "$work/$target/corpus" "$work/$target/seeds" >"$log" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
        echo "fuzz_$target: ${seconds}s, $runs executions, no finding"
    else
        echo "fuzz_$target: FINDING (log: $log)"
        tail -n 40 "$log"
        status=1
    fi
done
exit $status
