#!/usr/bin/env bash
# One entry point for building, testing, checking and measuring updatemap; see usage below.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
    cat <<'USAGE'
usage: bash run.sh COMMAND [ARGUMENTS]
  example            build the program and translate the bundled example
  test               build and run every test: a g++ build in build/ and a clang build
                     with ASan + UBSan in build-sanitize/, side by side
  check [--changed]  formatting, clang-tidy (with --changed, only on the files changed
                     since the merge base with main), cppcheck, a build as a CMake
                     subproject, and the Debian package with its lint
  fuzz [SECONDS]     run each fuzz target for SECONDS (60)
  bench [F...]       benchmark against dd at size factors F (1 4)
  uninstall          remove what "cmake --install build" installed (as its
                     build/install_manifest.txt lists)
  -h, --help         print this help

Each command first looks for what it needs. What is missing is installed with apt-get
where it can be; elsewhere the command lists it with its Debian package and stops.
USAGE
}

jobs=$(nproc 2>/dev/null || echo 2)
# Where apt-get's output goes: standard output, or the log a command names.
apt_log=/dev/stdout

# What each command needs, as WHAT:PACKAGE. WHAT is a command on the PATH, or a file pattern
# when it starts with "/"; PACKAGE is the Debian package that brings it.
build_needs=(cmake:cmake make:make g++:g++ /usr/include/png.h:libpng-dev
    /usr/include/nlohmann/json.hpp:nlohmann-json3-dev)
test_needs=(clang++:clang /usr/include/gtest/gtest.h:libgtest-dev
    "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-*.a:libclang-rt-dev"
    localedef:libc-bin /usr/share/i18n/locales/de_DE:locales bash:bash)
check_needs=(clang-format:clang-format clang-tidy:clang-tidy cppcheck:cppcheck git:git
    dpkg-shlibdeps:dpkg-dev lintian:lintian)
fuzz_needs=(clang++:clang
    "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a:libclang-rt-dev")
bench_needs=(/usr/bin/time:time)
# Wanted, not needed, by test and bench as root: the tools that make the XFS and btrfs loop
# filesystems on which the clone paths run (skipped, saying why, without them).
loop_fs_wants=(mkfs.xfs:xfsprogs mkfs.btrfs:btrfs-progs losetup:mount)

# Prints, one per line, the WHAT:PACKAGE arguments that this machine lacks.
lacking() {
    local item what
    for item in "$@"; do
        what=${item%:*}
        if [[ $what == /* ]]; then
            compgen -G "$what" >/dev/null && continue
        else
            command -v "$what" >/dev/null 2>&1 && continue
        fi
        printf '%s\n' "$item"
    done
}

# Makes sure that everything given as WHAT:PACKAGE is here before any work starts: installs
# what is missing with apt-get where it can, and otherwise lists it all and stops.
need() {
    local missing packages sudo=()
    mapfile -t missing < <(lacking "$@")
    [ "${#missing[@]}" -gt 0 ] || return 0
    mapfile -t packages < <(printf '%s\n' "${missing[@]##*:}" | sort -u)
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    if command -v apt-get >/dev/null 2>&1 &&
        { [ "${#sudo[@]}" -eq 0 ] || command -v sudo >/dev/null 2>&1; }; then
        echo "run.sh: installing ${packages[*]} with apt-get"
        if ! "${sudo[@]}" apt-get update -q >>"$apt_log" 2>&1 ||
            ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${packages[@]}" \
                >>"$apt_log" 2>&1
        then
            echo "run.sh: apt-get could not install them" >&2
        fi
        mapfile -t missing < <(lacking "$@")
        [ "${#missing[@]}" -gt 0 ] || return 0
    fi
    echo "run.sh: this command needs what this machine lacks:" >&2
    local item
    for item in "${missing[@]}"; do
        echo "  ${item%:*} (Debian package ${item##*:})" >&2
    done
    exit 1
}

# Installs with apt-get, as root, what is given as WHAT:PACKAGE and missing; what cannot be had
# is only named, and the work goes on without it.
want() {
    local missing packages
    [ "$(id -u)" -eq 0 ] || return 0
    mapfile -t missing < <(lacking "$@")
    [ "${#missing[@]}" -gt 0 ] || return 0
    mapfile -t packages < <(printf '%s\n' "${missing[@]##*:}" | sort -u)
    if command -v apt-get >/dev/null 2>&1; then
        echo "run.sh: installing ${packages[*]} with apt-get, for the tests on loop filesystems"
        { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${packages[@]}"; } \
            >/dev/null 2>&1 || true
    fi
    mapfile -t missing < <(lacking "$@")
    [ "${#missing[@]}" -eq 0 ] ||
        echo "run.sh: going on without ${missing[*]%%:*} (packages ${missing[*]##*:})"
}

# Configures folder $1 with the cmake arguments that follow. A folder configured before keeps
# its compiler: naming another one would make cmake wipe the folder's cache.
configure() {
    local dir=$1 arg args=()
    shift
    for arg in "$@"; do
        if [ ! -f "$dir/CMakeCache.txt" ] || [[ $arg != -DCMAKE_CXX_COMPILER=* ]]; then
            args+=("$arg")
        fi
    done
    cmake -S . -B "$dir" -DUPDATEMAP_WERROR=ON "${args[@]}"
}

# The one configuration of build/, shared by every command so that none of them makes the
# others rebuild from scratch.
main_build=(build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++)
# The sanitizers' reports need file and line, not the whole debug information, which cost a
# fifth more of the build's processor time (247 s against 199 s, measured at -j6).
sanitize_build=(build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
    -DUPDATEMAP_SANITIZE=ON -DUPDATEMAP_BENCH=OFF
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG")

# A locale with a decimal comma lets a test prove that numbers ignore the global locale. Where
# none is installed, one is compiled into build/locale, which leaves the system as it is.
comma_locale() {
    locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
    if [ ! -d build/locale/de_DE.UTF-8 ]; then
        mkdir -p build/locale
        localedef -i de_DE -f UTF-8 build/locale/de_DE.UTF-8 >/dev/null 2>&1 || true
    fi
    export LOCPATH=$PWD/build/locale
}

# Runs a build, the command that follows, as part of folder $1's test_tree: what it prints goes
# on to the log, and about every 10 s a line of progress says how far it has got.
build_with_progress() {
    local dir=$1 line next=$((SECONDS + 10))
    shift
    "$@" 2>&1 | while IFS= read -r line; do
        printf '%s\n' "$line"
        if [[ $line =~ ^\[\ *([0-9]+)%\] ]] && [ "$SECONDS" -ge "$next" ]; then
            say "$dir" "building the tests: ${BASH_REMATCH[1]} %"
            next=$((SECONDS + 10))
        fi
    done
}

# The test programs, each a ctest label, in the order they run.
test_programs=(ustring_test core_test updatemap_test completion install)

# Says one line of progress for folder $1: on standard output, and into its progress file, which
# the command reads while the two folders are tested side by side.
say() {
    echo "run.sh: $1/: $2" >>"$1/progress"
}

# The reason a skipped test gave, from folder $1's program $2 run again for test $3 alone (a
# skipped test ends at once).
skip_reason() {
    [ -x "$1/tests/$2" ] || return 0
    "$1/tests/$2" --gtest_filter="$3" 2>&1 | sed -n '/: Skipped$/{n;p;q}'
}

# The skips of the shards of folder $1, one "Suite.Test: reason" a line, from the results they
# wrote.
shard_skips() {
    [ -d "$1/tests/shard-results" ] || return 0
    cat "$1"/tests/shard-results/*.xml 2>/dev/null | awk '
        /<testcase / && /result="skipped"/ {
            name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
            suite = $0; sub(/.* classname="/, "", suite); sub(/".*/, "", suite)
            pending = suite "." name; next
        }
        pending != "" && /<skipped message="/ {
            reason = $0; sub(/.*<skipped message="/, "", reason); sub(/".*/, "", reason)
            sub(/.*&#x0A;/, "", reason)
            gsub(/&apos;/, "\047", reason); gsub(/&quot;/, "\"", reason)
            gsub(/&lt;/, "<", reason); gsub(/&gt;/, ">", reason); gsub(/&amp;/, "\\&", reason)
            print pending ": " reason; pending = ""
        }' | sort -u
}

# Configures, builds and runs the tests of the folder that the cmake arguments name, saying how
# each stage went; everything the tools print goes to standard output (the folder's log).
test_tree() {
    local dir=$1 start program output passed failed skipped total status=0 line name
    local all_passed=0 all_failed=0 all_skipped=0 skips=()
    : >"$dir/progress"
    start=$SECONDS
    configure "$@" || { say "$dir" "configuring failed"; return 1; }
    say "$dir" "configured; building the tests"
    build_with_progress "$dir" ${build_nice:+nice -n "$build_nice"} \
        cmake --build "$dir" -j "$jobs" --target updatemap_tests ||
        { say "$dir" "building failed"; return 1; }
    say "$dir" "built the tests ($((SECONDS - start)) s)"
    rm -rf "$dir/tests/shard-results"
    for program in "${test_programs[@]}"; do
        start=$SECONDS
        # Into the log after the program ends: a tee to /dev/stderr would reopen the log and
        # cut off what the programs before this one wrote there.
        output=$(ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
            -L "^$program\$" 2>&1) || status=1
        printf '%s\n' "$output"
        # ctest counts a skipped test as passed: the skips are counted apart.
        total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' <<<"$output")
        failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' <<<"$output")
        mapfile -t skips < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' <<<"$output")
        skipped=${#skips[@]}
        line="$program:"
        if compgen -G "$dir/tests/shard-results/$program-*.xml" >/dev/null; then
            # Shards: the tests they ran, from the results they wrote.
            line="$program, in $total shards:"
            total=$(cat "$dir/tests/shard-results/$program"-*.xml |
                sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)".*/\1 \2/p' |
                awk '{ t += $1; f += $2 } END { print t + 0 }')
            skipped=$(cat "$dir/tests/shard-results/$program"-*.xml | grep -c 'result="skipped"' || true)
            failed=$(cat "$dir/tests/shard-results/$program"-*.xml |
                sed -n 's/.*<testsuites tests="[0-9]*" failures="\([0-9]*\)".*/\1/p' |
                awk '{ f += $1 } END { print f + 0 }')
        fi
        passed=$((${total:-0} - ${failed:-0} - skipped))
        line+=" $passed passed"
        [ "$skipped" -eq 0 ] || line+=", $skipped skipped"
        [ "${failed:-0}" -eq 0 ] || line+=", ${failed} FAILED"
        [ -n "$total" ] || line="$program: did not run"
        say "$dir" "$line ($((SECONDS - start)) s)"
        # A shard is one test of ctest: its skips are in the results it wrote.
        for name in "${skips[@]}"; do
            # A test of a parameterised suite is listed with its parameter after "  # ".
            name=${name%%  #*}
            [[ $name == *"(shard "* ]] || say "$dir" "  skipped $name: $(skip_reason "$dir" "$program" "$name")"
        done
        all_passed=$((all_passed + passed))
        all_failed=$((all_failed + ${failed:-0}))
        all_skipped=$((all_skipped + skipped))
    done
    while IFS= read -r line; do
        [ -z "$line" ] || say "$dir" "  skipped in a shard: $line"
    done < <(shard_skips "$dir")
    say "$dir" "in all: $all_passed passed, $all_skipped skipped, $all_failed failed"
    return "$status"
}

# Prints the progress lines of the folders given that were not printed yet; $printed holds
# how many of each were.
declare -A printed
show_progress() {
    local dir count
    for dir in "$@"; do
        [ -f "$dir/progress" ] || continue
        count=$(wc -l <"$dir/progress")
        if [ "$count" -gt "${printed[$dir]:-0}" ]; then
            tail -n +"$((${printed[$dir]:-0} + 1))" "$dir/progress" | head -n "$((count - ${printed[$dir]:-0}))"
            printed[$dir]=$count
        fi
    done
}

# Waits for the test_tree of folder $1, started as process $2; a failure prints the log
# without its progress lines.
test_report() {
    if wait "$2"; then
        return 0
    fi
    echo "run.sh: $1/ failed; $1/test.log holds all it printed, of which this is the part" \
        "that is not progress:" >&2
    grep -vE '^\[ *[0-9]+%\] |^\[[0-9]+/[0-9]+\] |^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' \
        "$1/test.log" >&2
    return 1
}

# Lists the C++ sources that clang-tidy reads: all of them, or with --changed those changed
# since the merge base with main (committed or not); all of them when a header changed, since
# any source may include it.
tidy_sources() {
    # Without --changed, every source is read, as when a header changed.
    local base changed=.h
    if [ "${1:-}" = --changed ]; then
        base=$(git merge-base HEAD main 2>/dev/null || git merge-base HEAD origin/main 2>/dev/null) || {
            echo "run.sh: check --changed: no branch main or origin/main to compare with" >&2
            return 1
        }
        changed=$({ git diff --name-only "$base" -- text tool
            git ls-files --others --exclude-standard text tool; } | sort -u)
    fi
    if grep -q '\.h$' <<<"$changed"; then
        printf '%s\n' text/*.cpp tool/*.cpp tool/*/*.cpp
        return
    fi
    grep '\.cpp$' <<<"$changed" | while read -r file; do
        [ -f "$file" ] && printf '%s\n' "$file"
    done
    return 0
}

case "${1:-}" in
example)
    # A line per stage here; what apt-get and the build print goes to the log.
    mkdir -p build
    log=build/example.log
    : >"$log"
    apt_log=$log
    echo "run.sh: looking for the tools the build needs (what apt-get and the build print goes" \
        "to $log)"
    need "${build_needs[@]}"
    echo "run.sh: configuring build/"
    configure "${main_build[@]}" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; echo "run.sh:" \
        "configuring build/ failed; $log holds all it printed" >&2; exit 1; }
    echo "run.sh: building build/updatemap and build/mapgen"
    cmake --build build -j "$jobs" --target updatemap mapgen updatemap_manpage updatemap_changelog \
        >>"$log" 2>&1 || { grep -v '^\[ *[0-9]*%\] ' "$log" | tail -n 30 >&2; echo "run.sh:" \
        "building failed; $log holds all it printed" >&2; exit 1; }
    echo "run.sh: translating examples/in/ (a map of 64 x 64 cells) as examples/example.cfg says:"
    cd examples
    ../build/updatemap example.cfg
    echo "run.sh: example outputs written to examples/: map.mul, staidx.mul, statics.mul"
    ;;
test)
    need "${build_needs[@]}" "${test_needs[@]}"
    want "${loop_fs_wants[@]}"
    comma_locale
    if [ "$(id -u)" -eq 0 ]; then
        echo "run.sh: as root, the tests of block sharing mount small XFS and btrfs loop" \
            "filesystems (images under ${TMPDIR:-/tmp}, unmounted and removed after each test)"
    fi
    echo "run.sh: building and testing build/ (g++) and build-sanitize/ (clang, ASan + UBSan)" \
        "side by side; logs in build/test.log and build-sanitize/test.log"
    mkdir -p build build-sanitize
    rm -f build/progress build-sanitize/progress
    started=$SECONDS
    # The sanitized build and its tests take longer: the plain build yields the processor to
    # it, and finishes its shorter work meanwhile.
    build_nice=10 test_tree "${main_build[@]}" >build/test.log 2>&1 &
    plain=$!
    # A sanitizer report exits with 86, which no test takes for the program's own status.
    ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1 \
        test_tree "${sanitize_build[@]}" >build-sanitize/test.log 2>&1 &
    sanitized=$!
    while kill -0 "$plain" 2>/dev/null || kill -0 "$sanitized" 2>/dev/null; do
        show_progress build build-sanitize
        sleep 1
    done
    show_progress build build-sanitize
    status=0
    test_report build "$plain" || status=1
    test_report build-sanitize "$sanitized" || status=1
    if [ "$status" -eq 0 ]; then
        echo "run.sh: every test passed in both builds ($((SECONDS - started)) s)"
    fi
    exit "$status"
    ;;
check)
    case "${2:-}" in
    "" | --changed) ;;
    *)
        echo "run.sh: check: unknown argument \"$2\" (only --changed)" >&2
        exit 2
        ;;
    esac
    need "${build_needs[@]}" "${check_needs[@]}"
    echo "run.sh: checking the formatting"
    clang-format --dry-run -Werror text/*.cpp text/*.h tool/*.cpp tool/*/*.cpp tool/*/*.h tests/*.cpp \
        tests/*.h bench/*.cpp fuzz/*.cpp fuzz/*.h
    configure "${main_build[@]}" >/dev/null
    sources=$(tidy_sources "${2:-}")
    mapfile -t sources <<<"$sources"
    [ -n "${sources[0]}" ] || sources=()
    if [ "${#sources[@]}" -eq 0 ]; then
        echo "run.sh: clang-tidy: no source changed since main"
    else
        echo "run.sh: clang-tidy on ${#sources[@]} files"
        # It reads the compile database that configuring writes; any warning fails.
        printf '%s\n' "${sources[@]}" |
            xargs -P "$jobs" -n 2 clang-tidy -p build --quiet --warnings-as-errors='*' 2>&1 |
            { grep -v ' warnings generated\.$' || true; }
    fi
    echo "run.sh: cppcheck"
    cppcheck --quiet --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
        --std=c++17 -I . -I build/generated --suppress=missingIncludeSystem text tool
    echo "run.sh: configuring the project as a subproject of another"
    # In a folder of its own, removed afterwards: the check leaves build/ as it was, but for
    # the package it makes there.
    subproject=$(mktemp -d)
    cmake -S tests/subproject -B "$subproject" >"$subproject.log" 2>&1 || {
        cat "$subproject.log" >&2
        rm -rf "$subproject" "$subproject.log"
        exit 1
    }
    rm -rf "$subproject" "$subproject.log"
    echo "run.sh: building the Debian package"
    cmake --build build -j "$jobs" --target updatemap updatemap_manpage updatemap_changelog >/dev/null
    rm -f build/updatemap_*.deb
    # cpack installs into a folder of its own, but writes the manifest of that install over the
    # one "cmake --install build" left, which "run.sh uninstall" reads: it is put back.
    manifest_kept=
    if [ -f build/install_manifest.txt ]; then
        manifest_kept=$(mktemp)
        cp -p build/install_manifest.txt "$manifest_kept"
    fi
    cpack_status=0
    (cd build && cpack -G DEB >/dev/null) || cpack_status=$?
    rm -rf build/_CPack_Packages
    if [ -n "$manifest_kept" ]; then
        mv "$manifest_kept" build/install_manifest.txt
    else
        rm -f build/install_manifest.txt
    fi
    [ "$cpack_status" -eq 0 ] || { echo "run.sh: cpack failed" >&2; exit 1; }
    package=$(ls build/updatemap_*.deb)
    contents=$(dpkg-deb --contents "$package")
    for file in ./usr/bin/updatemap ./usr/share/man/man1/updatemap.1.gz \
        ./usr/share/doc/updatemap/copyright ./usr/share/doc/updatemap/changelog.gz \
        ./usr/share/doc/updatemap/README.md ./usr/share/doc/updatemap/report.md \
        ./usr/share/bash-completion/completions/updatemap; do
        grep -q " $file\$" <<<"$contents" || { echo "run.sh: $package lacks $file" >&2; exit 1; }
    done
    echo "run.sh: lintian --pedantic on $package"
    lintian --pedantic --display-info --display-experimental \
        --fail-on error,warning,info,pedantic,experimental "$package" 2>&1 |
        { grep -v 'running with root privileges is not recommended' || true; }
    echo "run.sh: every check passed"
    ;;
fuzz)
    need "${build_needs[@]}" "${fuzz_needs[@]}"
    configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DUPDATEMAP_FUZZ=ON -DUPDATEMAP_TESTS=OFF
    cmake --build build-fuzz -j "$jobs"
    bash fuzz/run-all.sh build-fuzz "${2:-60}"
    ;;
bench)
    need "${build_needs[@]}" "${bench_needs[@]}"
    want "${loop_fs_wants[@]}"
    configure "${main_build[@]}"
    cmake --build build -j "$jobs" --target updatemap mapgen passes_bench
    shift
    bash bench/bench.sh build "$@"
    ;;
uninstall)
    if [ ! -f build/install_manifest.txt ]; then
        echo "run.sh: uninstall: no build/install_manifest.txt: nothing was installed from build/" \
            "(\"cmake --install build\" writes it)" >&2
        exit 1
    fi
    echo "run.sh: removing the $(grep -c "" build/install_manifest.txt) files that" \
        "build/install_manifest.txt lists"
    cmake -DMANIFEST="$PWD/build/install_manifest.txt" -P packaging/uninstall.cmake
    ;;
-h | --help)
    usage
    ;;
"")
    echo "run.sh: no command given" >&2
    usage >&2
    exit 2
    ;;
*)
    echo "run.sh: unknown command \"$1\"" >&2
    usage >&2
    exit 2
    ;;
esac
