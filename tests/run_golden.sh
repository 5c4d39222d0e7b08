#!/bin/sh
# run_golden.sh PATCHBAY SCRIPT: runs SCRIPT with `patchbay run --check-memory --strict`
# (so an error line fails it unless its .status says 1; extra
# options from a first line "#! OPTIONS") and compares standard output with
# SCRIPT's .out file and the exit status with its .status file (default 0).
patchbay=$1
script=$2
base=${script%.pb}
opts=$(sed -n '1s/^#! *//p' "$script")
actual=$(mktemp)
# shellcheck disable=SC2086
"$patchbay" run --check-memory --strict $opts "$script" > "$actual" 2> "$actual.err"
status=$?
# The built-in plug-in folder (named in load errors) depends on where the
# tree is built; the expected output says <built-in>.
builtin=$(cd "$(dirname "$patchbay")/../plugins" 2>/dev/null && pwd -P)
if [ -n "$builtin" ]; then
  sed "s|$builtin|<built-in>|g" "$actual" > "$actual.n" && mv "$actual.n" "$actual"
fi
want=0
[ -f "$base.status" ] && want=$(cat "$base.status")
fail=0
if ! diff -u "$base.out" "$actual"; then fail=1; fi
if [ "$status" != "$want" ]; then
  echo "exit status $status, expected $want"; cat "$actual.err"; fail=1
fi
rm -f "$actual" "$actual.err"
exit $fail
