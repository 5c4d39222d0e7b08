# The filter bank as the status print shows it: 1024 points keep the
# centers and bandwidths of the default bank with longer kernels; twenty
# filters run past Nyquist after twelve, the rest stay empty.
create big dudi~ -npts 1024 -nfilters 4
send big print 1
create many dudi~ -nfilters 20 -halftones 6
send many print 1
