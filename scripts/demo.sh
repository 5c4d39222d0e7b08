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
duration=$(sed -n 's/^# duration //p' "$out/truth.txt")
printf 'recording: %s (%.1f s): a training section up to %.1f s, then the groove\n' \
  "$out/drums.wav" "$duration" "$split"

echo
printf "== learning: patchbay onsets --learn %s --save-templates kit.txt --end %.1f drums.wav\n" $learn "$split"
"$bin/patchbay" onsets --quiet --learn $learn --save-templates "$out/kit.txt" --end "$split" \
  --format csv "$out/drums.wav" > "$out/train.csv"
echo "templates ($out/kit.txt), one line per instrument:"
sed 's/^/  /' "$out/kit.txt"

echo
printf "== classifying: patchbay onsets --templates kit.txt --start %.1f --plot groove.svg drums.wav\n" "$split"
"$bin/patchbay" onsets --quiet --templates "$out/kit.txt" --start "$split" \
  --plot "$out/groove.svg" --format csv "$out/drums.wav" > "$out/groove.csv"
"$bin/pb-drumscore" --truth "$out/truth.txt" --learn $learn --train "$out/train.csv" \
  --groove "$out/groove.csv"
echo
echo "plot: $out/groove.svg"
