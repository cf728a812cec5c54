#!/usr/bin/env bash
# Checks the bash completion against the program it completes: every long option that
# `updatemap --help` lists is offered, and each kind of argument gets its own candidates; an
# option the completion script does not name completes from the help alone.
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
    COMP_WORDS=("$program" "$@")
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

# A program whose help lists options the script has never heard of: they complete, and their
# arguments complete by the name the help gives them.
real=$program
program=$scratch/other-program
cat >"$program" <<'HELP'
#!/bin/sh
cat <<'TEXT'
usage: updatemap [OPTIONS] CONFIG
  -x, --extra-dir DIR   a folder
      --frob FILE       a file
      --level N         a number
      --plain           no argument
TEXT
HELP
chmod +x "$program"
expect "--extra-dir --frob --level --plain" --
expect "-x" -x
expect "maps out" -x ""
expect "maps out" --extra-dir ""
expect "-dash.cfg a.cfg b.cfg maps notes.txt out" --frob ""
expect "" --level ""
expect "-dash.cfg a.cfg b.cfg maps out" --level 3 ""
expect "-dash.cfg a.cfg b.cfg maps out" --plain ""
program=$real

[ "$failures" -eq 0 ] && echo "completion: all cases pass"
exit "$((failures > 0))"
