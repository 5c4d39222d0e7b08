# Creation arguments: the option form stops at the first atom that is not an
# option word with a value (here "-bogus"), says how it is used, and builds
# the object from what it read; the positional form takes hop and inputs.
create a dudi~ -hop 64 -bogus 1 -nsigs 2
send a print
create b dudi~ 32 3
send b print
create c dudi~ -spew
send c print
