#!/bin/sh
# install_test.sh BUILD SOURCE: installs the build into a fresh prefix, then,
# using only the installed tree, builds the example plug-ins with pkg-config
# and with find_package(patchbay), runs them through the installed
# `patchbay run` via PATCHBAY_PLUGIN_PATH, and builds and runs the embedding
# example from another folder.
set -eu
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$build/host/patchbay.pc")
for f in bin/patchbay include/patchbay/plugin_api.h include/patchbay/runtime.hpp \
         "$libdir/libpbhost.so.1" "$libdir/patchbay/plugins/libdudi_tilde.so" \
         "$libdir/pkgconfig/patchbay.pc" "$libdir/cmake/patchbay/patchbayConfig.cmake"; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done

# The installed program finds the installed plug-ins by itself.
out=$(cd "$work" && printf 'create n nudge~ 1\ninput n 0 1 2 3 4\nprobe n 0\nrun 1\n' |
      "$prefix/bin/patchbay" run --block 4)
[ "$out" = "n 0~ 2 3 4 0" ] || fail "installed patchbay run: '$out'"

# A plug-in built with pkg-config (gain~), and both built with the CMake package.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
mkdir "$work/pc" "$work/cm"
# shellcheck disable=SC2046
cc -std=c11 -O2 -fPIC -shared -fvisibility=hidden -Wall -Werror $(pkg-config --cflags patchbay) \
   "$src/examples/plugins/gain.c" -o "$work/pc/libgain_tilde.so" $(pkg-config --libs patchbay) ||
  fail "pkg-config build of gain~"
cmake -S "$src/examples/plugins" -B "$work/cm-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$work/cm" > "$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "find_package(patchbay) configure"; }
cmake --build "$work/cm-build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "find_package(patchbay) build"; }
[ -e "$work/cm/libcounter.so" ] && [ -e "$work/cm/libgain_tilde.so" ] || fail "CMake-built plug-ins missing"

# gain~ comes from the first folder of PATCHBAY_PLUGIN_PATH, counter (built
# only with CMake) from the second; -v shows the search and the files loaded.
cd "$work"
PATCHBAY_PLUGIN_PATH="$work/pc:$work/cm" "$prefix/bin/patchbay" run -v --sr 1000 --block 4 \
  "$src/examples/plugins/example.pb" > "$work/example.out" 2> "$work/example.err" ||
  { cat "$work/example.err"; fail "example.pb failed"; }
diff -u "$src/tests/install/example.out" "$work/example.out" || fail "example.pb output differs"
want="patchbay run: plug-in folders: $work/pc, $work/cm, $(cd "$prefix/$libdir/patchbay/plugins" && pwd -P)
patchbay run: loaded $(cd "$work/pc" && pwd -P)/libgain_tilde.so (gain~)
patchbay run: loaded $(cd "$work/cm" && pwd -P)/libcounter.so (counter)"
[ "$(cat "$work/example.err")" = "$want" ] || fail "-v printed '$(cat "$work/example.err")', not '$want'"
rm "$work/pc/libgain_tilde.so"
PATCHBAY_PLUGIN_PATH="$work/pc:$work/cm" "$prefix/bin/patchbay" run --sr 1000 --block 4 \
  "$src/examples/plugins/example.pb" > "$work/example2.out" || fail "example.pb with the CMake-built gain~"
diff -u "$src/tests/install/example.out" "$work/example2.out" || fail "CMake-built plug-ins differ"

# The embedding example, built against the installed tree, run from elsewhere.
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Werror $(pkg-config --cflags patchbay) "$src/examples/embed.cpp" -o "$work/embed" \
    $(pkg-config --libs patchbay) -Wl,-rpath,"$(pkg-config --variable=libdir patchbay)" ||
  fail "embed.cpp against the installed tree"
mkdir "$work/elsewhere"
out=$(cd "$work/elsewhere" && "$work/embed") || fail "embed failed: $out"
want=$(printf 'nudge~ 3: 3 4 ... 63 0\noutlet 0: float 1')
[ "$out" = "$want" ] || fail "embed printed '$out'"
echo "install test: ok"
