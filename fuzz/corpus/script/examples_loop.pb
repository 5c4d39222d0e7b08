# loop~ at speed 1: a phase rising once per window of 4 samples.  It starts
# at the first bang; a new window size (8) is taken only when the running
# cycle ends.  --time shows the logical time of each block.
#   build/bin/patchbay run --time --block 8 --sr 8000 examples/loop.pb
create l loop~
send l 1
input l 1 4
probe l 0
probe l 1
send l bang
run 1
input l 1 8
run 2
