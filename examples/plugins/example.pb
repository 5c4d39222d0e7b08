# The example plug-ins at work.
#   PATCHBAY_PLUGIN_PATH=FOLDER patchbay run --sr 1000 --block 4 examples/plugins/example.pb
# gain~ halves a ramp, then doubles the held last value.
create g gain~ 0.5
input g 0 1 2 3 4
probe g 0
run 1
send g:1 2
run 1
delete g
# counter counts bangs, then counts by itself every 5 ms.
create c counter
send c
send c
send c every 5
run 3
send c every 0
run 3
