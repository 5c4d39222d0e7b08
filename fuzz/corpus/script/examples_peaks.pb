# pique finds the sinusoidal peaks of a transform held in two arrays: here a
# 64-point transform with a single bin (5) set.
#   build/bin/patchbay run --sr 48000 examples/peaks.pb
create p pique
array re 64 0 0 0 0 0 2
array im 64
send p 64 re im 10
