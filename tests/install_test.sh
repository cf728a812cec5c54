#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks that the documents the help and the man page
# name are there, then removes it all with the uninstall step and checks that nothing the
# install put there is left; the build folder's own install manifest is put back as it was.
#
#   bash install_test.sh BUILD_DIR UNINSTALL_SCRIPT
set -u
build=$1 uninstall=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/updatemap-install.XXXXXX") || exit 1
manifest=$build/install_manifest.txt
kept=
if [ -f "$manifest" ]; then
    kept=$scratch/manifest-kept
    cp -p "$manifest" "$kept"
fi
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    if [ -n "$kept" ]; then
        cp -p "$kept" "$manifest"
    else
        rm -f "$manifest"
    fi
    rm -rf "$scratch"
}
trap finish EXIT

prefix=$scratch/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"
    exit 1
fi
for file in bin/updatemap share/man/man1/updatemap.1.gz share/doc/updatemap/README.md \
    share/doc/updatemap/report.md share/doc/updatemap/copyright share/doc/updatemap/changelog.gz \
    share/bash-completion/completions/updatemap; do
    [ -f "$prefix/$file" ] || fail "the install lacks $file"
done
grep -q '^## Reporting problems$' "$prefix/share/doc/updatemap/README.md" ||
    fail "the installed README has no section \"Reporting problems\""
installed=$(grep -c '' "$manifest")
[ "$installed" -ge 7 ] || fail "the manifest lists $installed files, not the 7 or more installed"

if ! cmake -DMANIFEST="$manifest" -P "$uninstall" >"$scratch/uninstall.log" 2>&1; then
    cat "$scratch/uninstall.log"
    fail "the uninstall step failed"
fi
left=$(find "$prefix" -type f | sed "s|^$prefix/||")
[ -z "$left" ] || fail "the uninstall left: $left"
[ ! -e "$prefix/share/doc/updatemap" ] || fail "the uninstall left the documents' folder"
# Run again, with nothing left to remove, it says so and succeeds.
cmake -DMANIFEST="$manifest" -P "$uninstall" >"$scratch/again.log" 2>&1 ||
    fail "a second uninstall failed: $(cat "$scratch/again.log")"
grep -q 'Already gone' "$scratch/again.log" || fail "a second uninstall did not say what was gone"
# Without a manifest, one line says why and the step fails.
if cmake -DMANIFEST="$scratch/none.txt" -P "$uninstall" >"$scratch/none.log" 2>&1; then
    fail "an uninstall without a manifest succeeded"
fi
grep -q 'nothing was installed' "$scratch/none.log" ||
    fail "an uninstall without a manifest did not say why: $(cat "$scratch/none.log")"

[ "$failures" -eq 0 ] || exit 1
echo "install and uninstall: every check passed"
