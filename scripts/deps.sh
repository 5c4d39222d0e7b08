#!/bin/sh
# Installs the Debian packages the build and tests need (with "bench": the
# benchmarks too), or, when not root, prints the apt-get line and fails.
set -e
PKGS="cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev libfftw3-dev libcairo2-dev vamp-plugin-sdk vamp-examples pybind11-dev python3-dev python3-numpy python3-pytest hydrogen-drumkits sox libsox-fmt-mp3 parallel clang libfuzzer-14-dev libjack-jackd2-dev jackd2 python3-mido lv2-dev liblilv-dev lilv-utils raptor2-utils"
# The benchmarks also run Debian's aubioonset for comparison, and the devcorpus
# tools beside the project (python3 with scipy and soundfile) for the quality benchmark.
[ "$1" = bench ] && PKGS="$PKGS aubio-tools python3-scipy python3-soundfile"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
else
  echo "missing packages:$missing" >&2
  echo "run: sudo apt-get install -y$missing" >&2
  exit 1
fi
