#!/bin/sh
# fuzz.sh replay HARNESS DIR...: runs HARNESS once on every file in the
#   folders (its seed corpus and the crash inputs kept as regression
#   inputs); any finding fails.
# fuzz.sh run BUILD SECONDS: runs every harness of BUILD for SECONDS each,
#   on a working corpus seeded from fuzz/corpus/NAME, and prints the
#   executions per harness; findings go to BUILD/findings/.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
case "$1" in
replay)
  harness=$2; shift 2
  files=$(find "$@" -type f 2>/dev/null | sort)
  [ -n "$files" ] || { echo "no inputs in $*"; exit 1; }
  # shellcheck disable=SC2086
  "$harness" -runs=1 $files > /dev/null 2>"${TMPDIR:-/tmp}/fuzz-replay.$$" || {
    cat "${TMPDIR:-/tmp}/fuzz-replay.$$"; rm -f "${TMPDIR:-/tmp}/fuzz-replay.$$"; exit 1; }
  n=$(echo "$files" | wc -l)
  rm -f "${TMPDIR:-/tmp}/fuzz-replay.$$"
  echo "$(basename "$harness"): $n inputs replayed, no finding"
  ;;
run)
  build=$2; seconds=$3; status=0
  mkdir -p "$build/findings"
  for harness in "$build"/bin/fuzz_*; do
    name=${harness##*/fuzz_}
    work="$build/corpus/$name"
    mkdir -p "$work"
    log="$build/findings/$name.log"
    if "$harness" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
         -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
         "$work" "$top/fuzz/corpus/$name" > "$log" 2>&1; then
      result="no finding"
    else
      result="FINDING (see $log)"; status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '%-10s %12s executions in %ss: %s\n' "$name" "${runs:-?}" "$seconds" "$result"
  done
  exit $status
  ;;
*)
  echo "usage: fuzz.sh replay HARNESS DIR... | fuzz.sh run BUILD SECONDS" >&2; exit 2 ;;
esac
