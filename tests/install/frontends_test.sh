#!/bin/sh
# frontends_test.sh BUILD PYTHON_DIR PYTHON: installs the build into a fresh
# prefix; the installed Vamp library, found through VAMP_PATH by
# vamp-simple-host, and the installed Python module, imported from the
# prefix's site-packages, give the installed command's onsets.
set -eu
build=$1
pydir=$2
python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }
command -v vamp-simple-host > /dev/null || fail "vamp-simple-host is missing: run sudo apt-get install -y vamp-examples"

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
for f in lib/vamp/patchbay.so lib/vamp/patchbay.n3 lib/vamp/patchbay.cat; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
ls "$prefix/$pydir"/patchbay.*.so > /dev/null 2>&1 || fail "the Python module is not in $pydir"

# Nothing may reach back into the build tree: the library finds the
# installed runtime, and the runtime its installed plug-ins.
readelf -d "$prefix/lib/vamp/patchbay.so" | grep -q 'R.*PATH.*\$ORIGIN' || fail "patchbay.so has no \$ORIGIN run path"
cd "$work"
"$prefix/bin/pb-drumkit" --train 0 --bars 2 --seed 4 drums.wav > /dev/null
"$prefix/bin/patchbay" onsets -q --format csv drums.wav | tail -n +2 | cut -d, -f2 > command.txt
[ "$(wc -l < command.txt)" -gt 5 ] || fail "the installed command found $(wc -l < command.txt) onsets"

VAMP_PATH="$prefix/lib/vamp" vamp-simple-host -s patchbay:onsets drums.wav 2> vamp.err |
  grep ':' | cut -d: -f1 > vamp.txt || { cat vamp.err; fail "vamp-simple-host failed"; }
[ "$(wc -l < vamp.txt)" = "$(wc -l < command.txt)" ] ||
  { cat vamp.err; fail "vamp-simple-host: $(wc -l < vamp.txt) onsets, the command $(wc -l < command.txt)"; }

PB_PREFIX="$prefix" PYTHONPATH="$prefix/$pydir" "$python" - > python.txt <<'PY' || fail "the installed module failed"
import wave
import numpy as np
import patchbay
with wave.open("drums.wav") as w:
    x = np.frombuffer(w.readframes(w.getnframes()), "<i2") / 32768
for t in patchbay.onsets(x, 44100)["time"]:
    print("%.6f" % t)
import os, sys
prefix = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.environ["PB_PREFIX"])
maps = open("/proc/self/maps").read().split()
for lib in ("libpbhost.so", "libdudi_tilde.so"):
    used = [m for m in maps if os.path.basename(m).startswith(lib)]
    assert used and all(os.path.realpath(m).startswith(prefix) for m in used), (lib, used)
PY
diff -u command.txt python.txt > /dev/null || fail "the installed module's onsets differ from the command's"
echo "installed: patchbay.so in lib/vamp and the Python module in $pydir give the command's onsets"
