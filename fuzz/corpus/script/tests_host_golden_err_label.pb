#! --plugins testplugins
# An unknown label ends the run with status 1; earlier output stays.
create a pbt_msg
send a 1
send nobody 1
send a 2
