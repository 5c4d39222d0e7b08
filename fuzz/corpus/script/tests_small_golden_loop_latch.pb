#! --block 8
# The window size latches only where a cycle begins: the 8 arriving in
# mid-cycle shows from the next cycle on.  Then -8: the phase still rises by
# 1/8 per sample and the size passes on negative.
create l loop~
input l 0 1
input l 1 2 2 8
probe l 0
probe l 1
send l bang
run 2
input l 1 -8
send l bang
run 2
