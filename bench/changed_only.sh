#!/usr/bin/env bash
# What a run costs when it writes only what changed, per filesystem.
#
#   bash bench/changed_only.sh BUILD_DIR WORK_DIR FACTOR REPS
#
# On the filesystem of WORK_DIR (the working folder) and, when run as root where it can be done,
# on small XFS (reflink=1) and btrfs loop filesystems made for the purpose (unmounted, detached
# and removed afterwards; skipped, saying why, where they cannot be made), it generates a map of
# FACTOR x 896 block columns of 512 blocks with its statics (gapless), and alternates REPS rounds
# of, each after a sync:
#   identical   a re-run over the outputs of the same command (in the page cache), with
#               --no-remember: every file read and compared
#   remembered  the same re-run as it is run, which the record of the run before finds
#               unchanged without reading the files
#   other       a re-run over the outputs of another configuration, which differ in every page
#               of the map and the statics data (both directions are timed)
#   square      a re-run, limited to a square region of about 1 % of the map, over the outputs
#               of the same region run with the other configuration (both directions)
#   wide        the same with a region of the same area as wide as the map
#   region new  a first run of the square region (no outputs)
#   full new    a first run of the whole map (no outputs)
#   many        a re-run limited to 1,024 squares covering about 1 % of the map together, over
#               the outputs of the same run with the other configuration (both directions)
#   many new    a first run of those 1,024 squares (no outputs)
#   long new    a first run of the whole map with a configuration of the lines of the first
#               followed by an identity line for every terrain and art id (131,000 lines, the
#               same outputs); its ratio is to full new, not to the yardstick
#   long again  a re-run of that one over its own outputs, as it is run (remembered)
# and the yardstick, "dd bs=1M conv=fsync" of the three inputs over earlier copies on the same
# filesystem. It prints the medians, their ratios to the yardstick's median, and the peak
# memory of an identical re-run, of one after the other configuration, of a first run with
# --report and of a re-run with the long configuration.
#
# A sync does not end all the work a command leaves: XFS and btrfs free the blocks of removed
# and replaced files in the background after it, and a region run that follows a wide one was
# measured 73 ms against 54 ms for lack of it. On the loop filesystems, each timed command
# therefore starts on a filesystem frozen and thawed after the sync (fsfreeze), which returns
# only once that work is done; the working folder, which may be the root filesystem, is only
# synced.
set -euo pipefail

build=$1 work=$2 factor=$3 reps=$4
# The runs happen in other folders: relative build and work folders are made absolute first.
build=$(cd "$build" && pwd) || { echo "changed_only.sh: no build folder \"$1\"" >&2; exit 1; }
tool=$build/updatemap
# At a tiny size (as CI runs it) the figures are the fixed costs of a run: three rounds show
# that every path works.
if awk -v f="$factor" 'BEGIN { exit !(f < 0.1) }' && [ "$reps" -gt 3 ]; then
    reps=3
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
# The records of remembered runs go to a cache folder of the benchmark's own.
export XDG_CACHE_HOME=$work/changed-only-cache

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Loop filesystems made here, to be undone on any exit.
mounts=() devices=() images=()
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        fsfreeze -u "${mounts[i]}" 2>/dev/null || true
        umount "${mounts[i]}" 2>/dev/null || true
    done
    for i in "${devices[@]}"; do losetup -d "$i" 2>/dev/null || true; done
    for i in "${images[@]}"; do rm -f "$i"; done
    for i in "${mounts[@]}"; do rmdir "$i" 2>/dev/null || true; done
}
trap cleanup EXIT

columns=$(awk -v f="$factor" 'BEGIN { c = int(896 * f + 0.5); print c < 8 ? 8 : c }')
width=$((columns * 8)) height=4096
# A square of about 1 % of the cells, and a band as wide as the map of the same area.
side=$(awk -v w="$width" -v h="$height" 'BEGIN { s = int(sqrt(0.01 * w * h)); print s < 8 ? 8 : s }')
x1=$(((width - side) / 2)) y1=$(((height - side) / 2))
square=(--map-size "${width}x$height" --region "$x1,$y1,$((x1 + side - 1)),$((y1 + side - 1))")
band=$(awk -v w="$width" -v h="$height" 'BEGIN { b = int(0.01 * h + 0.5); print b < 1 ? 1 : b }')
wide=(--map-size "${width}x$height" --region "0,$y1,$((width - 1)),$((y1 + band - 1))")
# 1,024 squares in a grid of 32 x 32, covering about 1 % of the cells together.
many=(--map-size "${width}x$height")
small=$(awk -v w="$width" -v h="$height" 'BEGIN { s = int(sqrt(0.01 * w * h / 1024) + 0.5); print s < 1 ? 1 : s }')
for ((i = 0; i < 32; i++)); do
    for ((j = 0; j < 32; j++)); do
        mx=$(((2 * i + 1) * width / 64)) my=$(((2 * j + 1) * height / 64))
        many+=(--region "$mx,$my,$((mx + small - 1)),$((my + small - 1))")
    done
done

# The data set once, in the working folder; copied to each filesystem.
source_data=$work/changed-only-data
mkdir -p "$source_data"
# Gapless: each index entry's records right after the previous entry's, as in a pair this tool
# wrote, so that a region run may clone the statics pair as it clones the map.
"$build/mapgen" --out "$source_data" --blocks $((columns * 512)) --seed 42 --gapless >/dev/null
bytes=$(cat "$source_data"/{map,staidx,statics}.mul | wc -c)

# Makes a loop filesystem of type $1 at $work/mnt-$1, set in fs_path; on failure, fs_why says
# why. Runs in this shell, so that the clean-up knows what it made.
make_fs() {
    local type=$1 img=$work/$1.img mnt=$work/mnt-$1 dev opts="" mb
    fs_path="" fs_why=""
    [ "$(id -u)" -eq 0 ] || { fs_why="not root"; return 1; }
    command -v "mkfs.$type" >/dev/null 2>&1 || {
        fs_why="mkfs.$type missing ($([ "$type" = xfs ] && echo xfsprogs || echo btrfs-progs) not installed)"
        return 1
    }
    command -v losetup >/dev/null 2>&1 || { fs_why="losetup missing"; return 1; }
    [ "$type" = xfs ] && opts="-m reflink=1"
    # Room for the inputs and the outputs of every scenario; XFS wants at least 300 MiB. The
    # image is sparse.
    mb=$(awk -v b="$bytes" 'BEGIN { m = int(b * 24 / 1048576) + 64; print m < 512 ? 512 : m }')
    images+=("$img")
    truncate -s "${mb}M" "$img" 2>/dev/null || { fs_why="cannot make a ${mb} MiB image"; return 1; }
    # shellcheck disable=SC2086
    "mkfs.$type" -q $opts "$img" >/dev/null 2>&1 || { fs_why="mkfs.$type failed"; return 1; }
    # Direct I/O on the image, so that its pages are not cached twice.
    dev=$(losetup -f --show --direct-io=on "$img" 2>/dev/null || losetup -f --show "$img" 2>/dev/null) ||
        { fs_why="no loop device available"; return 1; }
    devices+=("$dev")
    mkdir -p "$mnt"
    mount "$dev" "$mnt" 2>/dev/null || { rmdir "$mnt"; fs_why="cannot mount $dev"; return 1; }
    mounts+=("$mnt")
    fs_path=$mnt
}

# The loop filesystem being measured, which each timed command finds settled; empty for the
# working folder.
settle=""
# Appends the wall time of a command, after a sync (and, on a loop filesystem, once the
# filesystem has done the work earlier commands left), in microseconds to $dir/NAME.times.
timed() {
    local times=$dir/$1.times t0 t1
    shift
    sync
    [ -z "$settle" ] || { fsfreeze -f "$settle" && fsfreeze -u "$settle"; }
    t0=$(now)
    "$@"
    t1=$(now)
    echo $(((t1 - t0) / 1000)) >>"$times"
}
med() { median <"$dir/$1.times"; }

log=$work/changed-only.log
: >"$log"
# Runs the tool in folder $1 on configuration $2 with further arguments.
run() {
    local into=$1 cfg=$2
    shift 2
    (cd "$into" && "$tool" "$@" "$cfg" >/dev/null 2>>"$log") || { tail -n 5 "$log" >&2; return 1; }
}
clear_outputs() { rm -f "$1"/{map,staidx,statics}.mul; }
dd_copy() {
    local f
    for f in map.mul staidx.mul statics.mul; do
        dd if="$dir/in/$f" of="$dir/dd/$f" bs=1M conv=fsync status=none
    done
}

# Peak resident memory in KiB of a run in folder $1 on configuration $2 (further arguments
# after it).
peak_rss() {
    local into=$1 cfg=$2
    shift 2
    (cd "$into" && /usr/bin/time -f %M -o "$dir/rss" "$tool" "$@" "$cfg" >/dev/null 2>>"$log")
    tail -n 1 "$dir/rss"
}

# Every scenario on the filesystem of folder $1, named $2.
bench_on() {
    dir=$1
    local name=$2 d
    for d in in dd same other square wide regionnew fullnew many manynew longnew longsame; do
        mkdir -p "$dir/$d"
    done
    cp "$source_data"/{map,staidx,statics}.mul "$dir/in/"
    sed "s#^MAP=.*#MAP=$dir/in/map.mul#; s#^IDX=.*#IDX=$dir/in/staidx.mul#; s#^STATIC=.*#STATIC=$dir/in/statics.mul#" \
        "$source_data/updatemap.cfg" >"$dir/a.cfg"
    # Another configuration: every terrain and art id to one value, so every page differs.
    { grep '^MAP=\|^IDX=\|^STATIC=' "$dir/a.cfg"; printf 'T:0-0xFFFF=1\nA:0-0xFFFF=1\n'; } >"$dir/b.cfg"
    # The first configuration and an identity line for every terrain and art id: where the
    # first maps an id, its line wins, so the outputs are the same.
    { cat "$dir/a.cfg"; awk 'BEGIN { for (i = 0; i < 65536; i++) print "T:" i "=" i; for (i = 0; i < 65536; i++) print "A:" i "=" i }'; } >"$dir/long.cfg"
    rm -f "$dir"/*.times
    dd_copy
    run "$dir/same" "$dir/a.cfg"
    run "$dir/other" "$dir/b.cfg"
    run "$dir/many" "$dir/b.cfg" "${many[@]}"
    # Twice, so that the second run, over outputs older than its record's racy window, leaves
    # a record the timed runs trust.
    run "$dir/longsame" "$dir/long.cfg"
    sleep 0.1
    run "$dir/longsame" "$dir/long.cfg"
    run "$dir/square" "$dir/b.cfg" "${square[@]}"
    run "$dir/wide" "$dir/b.cfg" "${wide[@]}"
    local rss_other rss_same rss_report rss_long
    rss_same=$(peak_rss "$dir/same" "$dir/a.cfg" --no-remember)
    rss_other=$(peak_rss "$dir/other" "$dir/a.cfg")
    clear_outputs "$dir/fullnew"
    rss_report=$(peak_rss "$dir/fullnew" "$dir/a.cfg" --report "$dir/report.json")
    rm -f "$dir/report.json"
    rss_long=$(peak_rss "$dir/longsame" "$dir/long.cfg" --no-remember)
    # The run the timed remembered runs repeat, over outputs now older than the racy window.
    sleep 0.1
    run "$dir/same" "$dir/a.cfg"
    run "$dir/other" "$dir/b.cfg"
    local i next=a
    for ((i = 0; i < reps; i++)); do
        timed dd dd_copy
        timed identical run "$dir/same" "$dir/a.cfg" --no-remember
        timed remembered run "$dir/same" "$dir/a.cfg"
        timed other run "$dir/other" "$dir/$next.cfg"
        timed square run "$dir/square" "$dir/$next.cfg" "${square[@]}"
        timed wide run "$dir/wide" "$dir/$next.cfg" "${wide[@]}"
        clear_outputs "$dir/regionnew"
        timed regionnew run "$dir/regionnew" "$dir/a.cfg" "${square[@]}"
        clear_outputs "$dir/fullnew"
        timed fullnew run "$dir/fullnew" "$dir/a.cfg"
        timed many run "$dir/many" "$dir/$next.cfg" "${many[@]}"
        clear_outputs "$dir/manynew"
        timed manynew run "$dir/manynew" "$dir/a.cfg" "${many[@]}"
        clear_outputs "$dir/longnew"
        timed longnew run "$dir/longnew" "$dir/long.cfg"
        timed longagain run "$dir/longsame" "$dir/long.cfg"
        next=$([ "$next" = a ] && echo b || echo a)
    done
    local base
    base=$(med dd)
    printf '%-8s %8.3f' "$name" "$(awk -v t="$base" 'BEGIN { print t / 1e6 }')"
    for d in identical other square wide regionnew fullnew; do
        awk -v t="$(med "$d")" -v b="$base" 'BEGIN { printf " | %6.3f %5.2f", t / 1e6, t / b }'
    done
    awk -v a="$rss_same" -v b="$rss_other" 'BEGIN { printf " | %4.1f %4.1f MiB\n", a / 1024, b / 1024 }'
    printf '%-8s %8s' "" ""
    for d in remembered many manynew; do
        awk -v t="$(med "$d")" -v b="$base" 'BEGIN { printf " | %6.3f %5.2f", t / 1e6, t / b }'
    done
    awk -v t="$(med longnew)" -v b="$(med fullnew)" 'BEGIN { printf " | %6.3f %5.2f", t / 1e6, t / b }'
    awk -v t="$(med longagain)" -v b="$base" 'BEGIN { printf " | %6.3f %5.2f", t / 1e6, t / b }'
    awk -v a="$rss_report" -v b="$rss_long" 'BEGIN { printf " | %4.1f %4.1f MiB\n", a / 1024, b / 1024 }'
    rm -rf "${dir:?}"/{in,dd,same,other,square,wide,regionnew,fullnew,many,manynew,longnew,longsame}
}

echo
echo "Writing only what changed: map of ${width}x$height cells ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB of inputs), medians of $reps rounds, seconds and ratio to dd fsync"
echo "square region ${square[*]:3}; wide region ${wide[*]:3}"
printf '%-8s %8s | %12s | %12s | %12s | %12s | %12s | %12s | %s\n' fs "dd fsync" identical \
    "other cfg" "square" "wide" "region new" "full new" "RSS same, other"
printf '%-8s %8s | %12s | %12s | %12s | %12s | %12s | %s\n' "" "" remembered "many" "many new" \
    "long new /full" "long again" "RSS --report, long"
bench_on "$work/changed-only-here" "$(findmnt -no FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")"
for type in xfs btrfs; do
    if make_fs "$type"; then
        settle=$fs_path
        if ! { fsfreeze -f "$fs_path" 2>/dev/null && fsfreeze -u "$fs_path"; }; then
            settle=""
            fsfreeze -u "$fs_path" 2>/dev/null || true
            echo "$type: cannot freeze the filesystem (fsfreeze): each command timed after a sync only"
        fi
        bench_on "$fs_path" "$type"
    else
        echo "$type: skipped: $fs_why"
    fi
done
rm -rf "$source_data" "$work/changed-only-here" "$XDG_CACHE_HOME"
echo "targets (ext4 | XFS, btrfs): identical <= 0.60 | 0.70; other cfg <= 1.00 | 1.05; square region and region new <= 1.00 | 0.15; full new <= 1.00 | 1.05; peak RSS <= 8 MiB"
echo "targets: remembered <= 0.05 everywhere; square <= 0.11 on XFS and <= 0.07 on btrfs; many <= 0.25 on XFS; many new <= 1.00 on ext4; long new <= 1.05 of full new; long again <= 0.10"
