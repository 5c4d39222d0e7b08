#! --plugins testplugins
create a pbt_msg
send a 1
create z no_such_class
send a 2
