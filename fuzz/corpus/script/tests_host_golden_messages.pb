#! --plugins testplugins
# Every form of send, fan-out in connection order, console lines.
create a pbt_msg 7 x
create b pbt_msg
create c pbt_msg
connect a 0 c 0
connect a 0 b 0
send a
send a 2.5
send a 1 2 three
send a symbol hi
send a tag 1 -0.25 1e-15 x
send a list 689.0625
send a list
send b say hello 3
send b say
send b complain
send b nosuch 1
send b delay oops
delete c
send a 4
