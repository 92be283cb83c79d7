#!/bin/sh
# check_save.sh BASIL SIM MACHINE: --save keeps the INVENTORY response
# exactly as the client wrote it, --from reads it back to the same output,
# and a failed fetch leaves no file.  Prints "save works".
set -u
basil=$1 sim=$2
export BASIL_SIM_MACHINE=$3 TZ=UTC
dir=$(mktemp -d /tmp/basil-save.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$basil" --save "$dir/inv.xml" nodes -l > "$dir/live" || fail "nodes -l --save failed"
"$sim" --render-inventory 3.1 | cmp -s - "$dir/inv.xml" || fail "the saved response differs"
"$basil" --from "$dir/inv.xml" nodes -l | cmp -s - "$dir/live" || fail "--from reads it otherwise"
[ -e "$dir/inv.xml.tmp" ] && fail "a temporary file is left"
# A watch keeps the last response; map and diff --now save too.
"$basil" --save "$dir/w.xml" map --watch 1 --count 2 > /dev/null || fail "map --watch --save failed"
cmp -s "$dir/w.xml" "$dir/inv.xml" || fail "the watch's saved response differs"
BASIL_SIM_FAIL=BACKEND:TRANSIENT:later BASIL_SIM_FAIL_METHOD=INVENTORY \
	"$basil" --save "$dir/failed.xml" summary 2> /dev/null && fail "a failed fetch succeeded"
ls "$dir" | grep -q failed && fail "a failed fetch left a file"
"$basil" --save "$dir/v.xml" version > /dev/null 2>&1
[ $? -eq 2 ] || fail "version --save is not a usage error"
# Nothing is fetched with --from or a diff of two files: --save would keep
# nothing, and says so.
"$basil" --save "$dir/f.xml" --from "$dir/inv.xml" summary > /dev/null 2>&1
[ $? -eq 2 ] || fail "--save with --from is not a usage error"
"$basil" --save "$dir/d.xml" diff "$dir/inv.xml" "$dir/inv.xml" > /dev/null 2>&1
[ $? -eq 2 ] || fail "--save with diff of two files is not a usage error"
ls "$dir" | grep -q '^[fd]\.xml' && fail "a refused --save left a file"
echo "save works"
