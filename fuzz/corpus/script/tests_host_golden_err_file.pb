#! --plugins testplugins --block 4
create g pbt_gain~ 1
input g 0 file no_such_file.wav
