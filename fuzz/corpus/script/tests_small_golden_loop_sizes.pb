#! --block 3
# At half speed, sizes of magnitude below 1 latch as 1 or -1 by their sign
# (0 as 1).  Then speeds 0, -1 and the window's magnitude hold the phase.
create a loop~
create b loop~
create c loop~
send a 0.5
send b 0.5
send c 0.5
input a 1 0
input b 1 0.5
input c 1 -0.5
probe a 0
probe a 1
probe b 0
probe b 1
probe c 0
probe c 1
send a bang
send b bang
send c bang
run 1
send a 0
send b -1
send c 1
run 1
