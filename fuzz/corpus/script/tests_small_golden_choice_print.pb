# Storing, printing and plain queries of choice.
create c choice
send c print
send c add 3 4
send c print
# symbols read as 0, items after the tenth are ignored
send c add x 0 1 0 0 0 0 0 0 0 7 7
# a zero vector, given as zeros and as no items at all
send c add 0 0 0
send c add
# the same direction as entry 0
send c add 6 8
send c print
# best match, ties (0 and 4) to the lower index, zero vectors never win;
# a query starting with a symbol is sent as an explicit list
send c 1 0
send c 0 1
send c 1 1
send c list y 0 1
send c 0 0 0 0 0 0 0 0 0 0 5
send c -1 -1
send c
send c print
