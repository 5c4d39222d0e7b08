#! --plugins testplugins --sr 1000 --block 4 --time
# Blocks of 4 ms.  A clock fires after the pass of the last block that
# starts at or before its time, in order of time, ties in arming order;
# lines between runs happen at the time of the next block.
create a pbt_msg
create b pbt_msg
create c pbt_msg
# due 0: after block 0's pass
send a delay 0
# replaced below
send b delay 6
# the right inlet arms the clock too: due 3.9, still block 0
send c:1 3.9
run 1
# now 4: b due 7, then a due 7 (re-arming replaces 14)
send b delay 3
send a delay 10
send a delay 3
# due 8: the start of block 2
send c delay 4
run 2
send b stop
send a delay 0
run 1
# deleting an object cancels its pending clock
send b delay 1
delete b
run 1
