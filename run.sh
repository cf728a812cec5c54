#!/usr/bin/env bash
# One entry point for building, testing and measuring updatemap; see usage below.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
    cat <<'USAGE'
usage: bash run.sh COMMAND
  example        install what is missing, build the program, translate the bundled example
  test           install what is missing, check the formatting, build and run every test
                 (a g++ build, then a clang build with ASan + UBSan)
  fuzz [SECS]    build the fuzz targets with sanitizers and run each for SECS seconds (60)
  bench [F...]   benchmark against dd at size factors F (1 4)
USAGE
}

jobs=$(nproc 2>/dev/null || echo 2)

# Installs the Debian packages this project needs that are not installed yet.
install_missing() {
    command -v apt-get >/dev/null 2>&1 || return 0
    local wanted=(cmake make g++ clang libgtest-dev libclang-rt-dev locales time clang-format
        clang-tidy cppcheck dpkg-dev libpng-dev) missing=()
    for pkg in "${wanted[@]}"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "run.sh: installing ${missing[*]}"
        "${sudo[@]}" apt-get update -q
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
    fi
    # A locale with a decimal comma lets the tests prove numbers ignore the global locale.
    if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && [ -f /etc/locale.gen ]; then
        "${sudo[@]}" sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen || true
        "${sudo[@]}" locale-gen >/dev/null 2>&1 || true
    fi
}

# Configures directory $1 with the remaining arguments given to cmake.
configure() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DUPDATEMAP_WERROR=ON "$@"
}

# Configures and builds everything in directory $1 with the remaining arguments given to cmake.
build() {
    configure "$@"
    cmake --build "$1" -j "$jobs"
}

# The one configuration of build/, shared by example, test and bench so that none of them
# makes the others rebuild from scratch.
main_build=(build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++)

case "${1:-}" in
example)
    install_missing
    configure "${main_build[@]}"
    cmake --build build -j "$jobs" --target updatemap
    cd examples
    ../build/updatemap example.cfg
    echo "run.sh: example outputs written to examples/: map.mul, staidx.mul, statics.mul"
    ;;
test)
    install_missing
    echo "run.sh: checking the formatting"
    clang-format --dry-run -Werror text/*.cpp text/*.h tool/*.cpp tool/*.h tests/*.cpp \
        tests/*.h bench/*.cpp fuzz/*.cpp fuzz/*.h
    build "${main_build[@]}"
    ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
    echo "run.sh: static analysis (clang-tidy, cppcheck)"
    # clang-tidy reads the compile database the build writes; any warning fails.
    printf '%s\n' text/*.cpp tool/*.cpp |
        xargs -P "$jobs" -n 2 clang-tidy -p build --quiet --warnings-as-errors='*' 2>&1 |
        { grep -v ' warnings generated\.$' || true; }
    cppcheck --quiet --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
        --std=c++17 -I . -I build/generated --suppress=missingIncludeSystem text tool
    echo "run.sh: building the Debian package"
    rm -f build/updatemap_*.deb
    (cd build && cpack -G DEB >/dev/null)
    package=$(ls build/updatemap_*.deb)
    contents=$(dpkg-deb --contents "$package")
    for file in ./usr/bin/updatemap ./usr/share/man/man1/updatemap.1.gz; do
        grep -q " $file\$" <<<"$contents" || { echo "run.sh: $package lacks $file" >&2; exit 1; }
    done
    echo "run.sh: $package holds the program and its man page"
    build build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DUPDATEMAP_SANITIZE=ON
    # A sanitizer report exits with 86, which no test takes for the program's own status.
    ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"
    ;;
fuzz)
    install_missing
    build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DUPDATEMAP_FUZZ=ON -DUPDATEMAP_TESTS=OFF
    bash fuzz/run-all.sh build-fuzz "${2:-60}"
    ;;
bench)
    install_missing
    build "${main_build[@]}"
    shift
    bash bench/bench.sh build "$@"
    ;;
*)
    usage >&2
    exit 2
    ;;
esac
