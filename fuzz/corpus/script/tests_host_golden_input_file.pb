#! --plugins testplugins --block 4
# Inlets fed from a sound file (beside the script), then silence.
create l pbt_gain~ 1
create r pbt_gain~ 1
input l 0 file short.wav
input r 0 file short.wav 1
probe l 1
probe r 1
run 3
input r 0 file short.wav 2
