#!/usr/bin/env bash
# Checks the bash completion against the program it completes: every long option that
# `updatemap --help` lists is offered, and each kind of argument gets its own candidates.
#
#   bash completion_test.sh PROGRAM COMPLETION_SCRIPT
# No `set -e`: the completion runs in interactive shells, where compopt fails outside a real
# completion and a failure must not end the function.
program=$1
source "$2" || exit 1
failures=0

# Completes the words given (the last one is the word being completed) in folder $dir and
# compares the sorted candidates with $expected.
expect() {
    local expected=$1
    shift
    COMP_WORDS=(updatemap "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    (cd "$dir" && _updatemap && printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ') >"$dir/../got"
    local got
    got=$(cat "$dir/../got")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: updatemap $*: expected \"$expected\", got \"$got\""
        failures=$((failures + 1))
    fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dir=$scratch/work
mkdir -p "$dir/maps" "$dir/out"
touch "$dir/a.cfg" "$dir/b.cfg" "$dir/notes.txt" "$dir/maps/world.cfg" "$dir/-dash.cfg"

options=$("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u | paste -sd ' ')
[ -n "$options" ] || { echo "FAIL: no options in $program --help"; exit 1; }
expect "$options" --
expect "--picture --picture-scale" --pic
expect "-b" -b

expect "-dash.cfg a.cfg b.cfg maps out" ""
# After CONFIG only options remain; after "--" every word is CONFIG.
expect "" a.cfg ""
expect "--strict" a.cfg --st
expect "-dash.cfg" -- -d
expect "" -- a.cfg ""
expect "-dash.cfg a.cfg b.cfg maps out" -o out ""
expect "-dash.cfg a.cfg b.cfg maps out" --picture = p.png ""
expect "maps/world.cfg" maps/
expect "maps out" -o ""
expect "maps out" --output-dir ""
expect "1 2 4 8" --picture-scale ""
expect "-dash.cfg a.cfg b.cfg maps notes.txt out" --picture ""
# "--picture=FILE": bash splits the word at "=".
expect "-dash.cfg a.cfg b.cfg maps notes.txt out" --picture = ""
expect "notes.txt" --picture = no
expect "" --suffix ""
expect "" --region ""

[ "$failures" -eq 0 ] && echo "completion: all cases pass"
exit "$((failures > 0))"
