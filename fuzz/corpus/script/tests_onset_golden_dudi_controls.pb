# Control messages clamp what they store; the print shows the result.
create d dudi~
send d thresh 0 -1
send d mask 2.7 1.5
send d debounce 3
send d minvel -2
send d attack-frames 20
send d spew 0.5
send d useloudness
send d debug 1
send d print
send d thresh 3 2
send d mask -1 -0.2
send d attack-bins 3.9
send d learn 2.9
send d print
send d forget
send d learn 0
send d print
