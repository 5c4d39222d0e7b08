#! --sr 96000 --time
# In learn mode an attack within 200 ms of the previous reported one is
# dropped.  Input 0 of learn200_96k.flac clicks twice, exactly 200 ms apart
# (300 blocks of 64 samples): the second click is dropped.  Input 1
# clicks 128 samples later the second time: it is kept.
create a dudi~
create b dudi~
send a learn 1
send b learn 1
input a 0 file learn200_96k.flac 0
input b 0 file learn200_96k.flac 1
run 640
