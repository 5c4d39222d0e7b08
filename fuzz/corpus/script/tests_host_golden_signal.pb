#! --plugins testplugins --block 4
# Signal inputs, held values, fan-in, probes and arrays.
create g pbt_gain~ 2
create h pbt_gain~ 1
connect g 1 h 1
input g 0 1 2 3 4 5 6
probe g 1
probe h 1
run 2
send h 0.5
input h 1 10
run 1
create k pbt_gain~ -1
send k 3
connect k 1 h 1
run 1
array t 4 0.5 0.25
send k read t
array t 6 1 1 1 1 1 1
send k read t
array t 2
send k read t
send k read none
delete g
run 1
