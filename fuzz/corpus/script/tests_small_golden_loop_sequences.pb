#! --block 8
# loop~ at speed 1 over a window of 4: held until the first bang, then
# 0.25 0.5 0.75 0 ...; "set" restarts from its value at the next block.
create l loop~
input l 0 1
input l 1 4
probe l 0
probe l 1
run 1
send l bang
run 2
send l set 0.5
run 1
send l set 1.5
run 1
send l set 1
run 1
