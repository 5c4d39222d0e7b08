// How far the detector's report times lag the sound, measured on clicks.
#ifndef PIPELINE_LATENCY_HPP
#define PIPELINE_LATENCY_HPP

#include "detector.hpp"

namespace pbpipe {

// Mean lag, in ms, of the report times behind sharp clicks, for the given
// settings at sample rate sr with nchannels inputs: clicks at pseudo-random
// phases against frames and blocks, each alone in silence.  found is false
// when too few clicks were heard to say (the lag is then 0).  Cached per
// settings within the process.
double measure_latency_ms(const DetectorSettings &s, int sr, int nchannels, bool &found);

}  // namespace pbpipe

#endif
