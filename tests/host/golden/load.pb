#! --plugins testplugins
# A library of several classes: load it by name, then create its classes.
load pbt_multi
create a pbt_multi_a
create b pbt_multi_b
send a
send b
