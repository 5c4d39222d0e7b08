#! --block 8
# nudge~ on x0..x7 = 1..8: shifts 3, -3, 0, 8, -8, 2.9 (truncated to 2),
# and an argument far out of range.
create p3 nudge~ 3
create m3 nudge~ -3
create z nudge~
create p8 nudge~ 8
create m8 nudge~ -8
create t nudge~ 2.9
create huge nudge~ -1e12
input p3 0 1 2 3 4 5 6 7 8
input m3 0 1 2 3 4 5 6 7 8
input z 0 1 2 3 4 5 6 7 8
input p8 0 1 2 3 4 5 6 7 8
input m8 0 1 2 3 4 5 6 7 8
input t 0 1 2 3 4 5 6 7 8
input huge 0 1 2 3 4 5 6 7 8
probe p3 0
probe m3 0
probe z 0
probe p8 0
probe m8 0
probe t 0
probe huge 0
run 1
