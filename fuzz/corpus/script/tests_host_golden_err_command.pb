#! --plugins testplugins
create a pbt_msg
send a 1
connect a 0 a
