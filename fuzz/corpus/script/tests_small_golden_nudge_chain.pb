#! --block 4
# A shift above the block length counts as the block length; a chain of
# loop~ into nudge~ shifts the phase ramp.
create n nudge~ 6
create l loop~
create s nudge~ -1
input n 0 1 2 3 4
input l 0 1
input l 1 4
connect l 0 s 0
probe n 0
probe s 0
send l bang
run 2
