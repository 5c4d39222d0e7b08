#!/bin/sh
# The main job on a synthetic drum recording: learn the instruments from its
# training section, classify the groove that follows, print the attacks with
# a summary against the known hits, and draw a plot.
#   scripts/demo.sh BUILD_DIR      (make demo calls it after building)
set -e
build=${1:-build}
bin=$build/bin
out=$build/demo
learn=4
for tool in patchbay pb-drumkit pb-drumscore; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo: $bin/$tool is missing; build first (make build)" >&2
    exit 1
  fi
done
mkdir -p "$out"

"$bin/pb-drumkit" --train $learn --bars 8 --seed 1 --truth "$out/truth.txt" "$out/drums.wav"
split=$(sed -n 's/^# training-end //p' "$out/truth.txt")
echo "recording: $out/drums.wav ($(sed -n 's/^# duration //p' "$out/truth.txt") s);" \
     "training section up to $split s, then the groove"

echo
echo "== learning: patchbay onsets --learn $learn --save-templates kit.txt --end $split drums.wav"
"$bin/patchbay" onsets --quiet --learn $learn --save-templates "$out/kit.txt" --end "$split" \
  --format csv "$out/drums.wav" > "$out/train.csv"
echo "templates ($out/kit.txt), one line per instrument:"
sed 's/^/  /' "$out/kit.txt"

echo
echo "== classifying: patchbay onsets --templates kit.txt --start $split --plot groove.svg drums.wav"
"$bin/patchbay" onsets --quiet --templates "$out/kit.txt" --start "$split" \
  --plot "$out/groove.svg" --format csv "$out/drums.wav" > "$out/groove.csv"
"$bin/pb-drumscore" --truth "$out/truth.txt" --learn $learn --train "$out/train.csv" \
  --groove "$out/groove.csv"
echo
echo "plot: $out/groove.svg"
