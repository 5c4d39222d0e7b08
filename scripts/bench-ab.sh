#!/usr/bin/env bash
# The dudi~ core of two trees timed in one process (build/bin/bench_dudi_ab):
#   scripts/bench-ab.sh OLD [NEW] [-- bench_dudi_ab options]
# OLD and NEW are git revisions, or `.` for the working tree as it is
# (uncommitted changes included); NEW defaults to `.`.  `scripts/bench-ab.sh
# . .` times one build against a copy of itself: the noise floor.  Options
# after `--` go to the program (--case TEXT, --seconds S, --rounds R, --turn N,
# --cpu N).
#
# A revision's tree is extracted under BUILD/ab/ (BUILD: build) and its
# onset core built there with its own CMake lists; the working tree's core
# is built in BUILD.  Each core is linked with its tree's
# bench/onset/dudi_ab_side.cpp (the working tree's for a revision that
# predates it) into a library that exports only the side's functions.
set -euo pipefail

top=$(git rev-parse --show-toplevel)
cd "$top"
build=${BUILD:-build}
revs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  revs+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
if [ ${#revs[@]} -lt 1 ] || [ ${#revs[@]} -gt 2 ]; then
  sed -n '2,8s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
[ ${#revs[@]} -eq 1 ] && revs+=(".")

# The working tree's build: the program, and its own core.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target bench_dudi_ab pbdudicore >/dev/null
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$type" != RelWithDebInfo ] || grep -q '^PB_\(SANITIZE\|TSAN\|FUZZ\):BOOL=ON' "$build/CMakeCache.txt"; then
  echo "bench-ab: $build is not a plain RelWithDebInfo build (as make build makes it); set BUILD" >&2
  exit 2
fi
mkdir -p "$build/ab"

# side REV OUT: builds REV's side library at OUT.
side() {
  local rev=$1 out=$2 src bin
  if [ "$rev" = "." ]; then
    src=$top
    bin=$build
  else
    local sha
    sha=$(git rev-parse --verify --quiet "$rev^{commit}") || {
      echo "bench-ab: $rev is not a revision" >&2
      exit 2
    }
    src=$build/ab/${sha:0:12}/src
    bin=$build/ab/${sha:0:12}/build
    if [ ! -d "$src" ]; then
      mkdir -p "$src.part"
      git archive "$sha" | tar -x -C "$src.part"
      mv "$src.part" "$src"
    fi
    if [ ! -f "$bin/CMakeCache.txt" ]; then
      cmake -S "$src" -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER="$cxx" -DPB_TESTS=OFF -DPB_BENCH=OFF >/dev/null
    fi
    cmake --build "$bin" -j "${JOBS:-4}" --target pbdudicore >/dev/null
  fi
  local shim=$src/bench/onset/dudi_ab_side.cpp
  [ -f "$shim" ] || shim=$top/bench/onset/dudi_ab_side.cpp
  local core
  core=$(find "$bin/onset" -maxdepth 1 -name 'libpbdudicore.a' | head -1)
  [ -n "$core" ] || { echo "bench-ab: no onset core built in $bin" >&2; exit 1; }
  # Only the side's functions leave the library: the two cores' symbols
  # never meet.
  "$cxx" -std=c++20 -O2 -g -fPIC -shared -fvisibility=hidden \
    -ffp-contract=off -fno-fast-math -I"$src" -I"$top" "$shim" "$core" \
    -Wl,--exclude-libs,ALL -Wl,-Bsymbolic -o "$out"
}

label() { if [ "$1" = "." ]; then echo worktree; else git rev-parse --short "$1"; fi; }
old=$build/ab/old-$(label "${revs[0]}").so
new=$build/ab/new-$(label "${revs[1]}").so
side "${revs[0]}" "$old"
if [ "${revs[0]}" = "${revs[1]}" ]; then
  cp "$old" "$new"
else
  side "${revs[1]}" "$new"
fi

echo "bench-ab: old ${revs[0]} ($(label "${revs[0]}")), new ${revs[1]} ($(label "${revs[1]}")), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load before: $(uptime)"
status=0
"$build/bin/bench_dudi_ab" "$@" "$old" "$new" || status=$?
echo "load after:  $(uptime)"
exit $status
