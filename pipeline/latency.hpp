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
//
// The cost is bounded whatever the settings: the lag is a number of samples
// (frames and blocks are counted in samples), so rates above
// latency_max_rate are measured at that rate and converted; a window longer
// than latency_max_points is measured at that length (the lag hardly grows
// past a few thousand points: at hop 128 and 44.1 kHz, 14.7 ms at 4096
// points, 14.6 ms at 8192 and 16384, 15.2 ms at 65536, as the click is
// heard as it enters the window); and long windows get fewer clicks (at least 8), so that
// about latency_budget samples are run.
double measure_latency_ms(const DetectorSettings &s, int sr, int nchannels, bool &found);

inline constexpr int latency_max_rate = 96000;       // Hz
inline constexpr int latency_max_points = 4096;      // samples of window
inline constexpr long latency_budget = 48L * 24576;  // samples simulated: 48 clicks 0.25 s apart at 96 kHz

}  // namespace pbpipe

#endif
