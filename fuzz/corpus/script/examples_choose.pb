# choice answers a query with the index of the best-matching stored vector.
#   build/bin/patchbay run examples/choose.pb
create c choice
send c add 1 0 0 0 0 0 0 0 0 0
send c add 0 1 0 0 0 0 0 0 0 0
send c add 1 1 0 0 0 0 0 0 0 0
send c 0.9 0.1
send c 0.2 0.8
send c 1 1
