# nudge~ shifts every block by its creation argument, filling with zeros.
#   build/bin/patchbay run --block 4 examples/shift.pb
create n nudge~ 2
input n 0 1 2 3 4 5 6 7 8
probe n 0
run 2
