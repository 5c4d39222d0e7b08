#! --sr 44100
# errthresh turns the fit test on above 0: the broad peak at bin 20
# (0.3 1 0.3, fit ratio 0.09) is dropped at 0.05, the single bin at 40 is not.
create p pique
array re 128 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0.3 1 0.3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
array im 128 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0.25
send p 128 re im 10
send p errthresh 0.05
send p 128 re im 10
send p errthresh 0.1
send p 128 re im 10
send p errthresh 0
send p 128 re im 10
send p errthresh -1
send p 128 re im 10
