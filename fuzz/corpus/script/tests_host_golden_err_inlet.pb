#! --plugins testplugins
create a pbt_msg
send a:5 1
