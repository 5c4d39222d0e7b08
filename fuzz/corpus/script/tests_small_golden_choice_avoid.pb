# choice with the age weighting on: no answer twice in a row, ages shown by
# print; a lone entry wins once; clear starts again from index 0.
create c choice 1
send c 1 0
send c add 1 0
send c add 1 0.2
send c 1 0
send c 1 0
send c 1 0
send c 1 0
send c print
send c -1 0
send c print
send c clear
send c print
send c add 0 0 1
send c 0 0 1
send c 0 0 1
send c 0 0 1
send c print
