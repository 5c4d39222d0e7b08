#! --sr 48000
# pique through patchbay run: the banner, the request checks and their error
# lines, and one list per peak in ascending frequency.
create p pique 2.7
create q pique
# no realistic request needs more than 1048576 peaks
create big pique 2000000
# 64 points, peaks at bins 5, 12 and 20 (between bins 12 and 13 for the
# second: its neighbour 13 holds -0.4)
array re 64 0 0 0 0 0 2 0 0 0 0 0 0 1 -0.4 0 0 0 0 0 0 0.5
array im 64 0 0 0 0 0 0 0 0 0 0 0 0 0 0    0 0 0 0 0 0 0.5
array short 63
send q 64 re im 10
# maxpeak 2 caps the count; npeak 1 gives the lowest peak only
send p 64 re im 10
send q 64 re im 1
# the checks, in order: bad npoints or npeak, then the real-part array, then
# the imaginary-part array
send q 7 re im 10
send q 64 re im 0
send q 64 re im
send q 64 nosuch im 10
send q 64 re nosuch 10
send q 64 gone1 gone2 10
send q 64 short im 10
send q 64 re short 10
send q 64 3 im 10
# N 8 to 11 examines no bin
send q 11 re im 10
