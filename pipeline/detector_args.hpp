// Reading the creation arguments of dudi~ the way the detector reads them,
// for the few sizes the command line needs beforehand (window, hop, number
// of filters, whether the number of inputs was given).
#ifndef PIPELINE_DETECTOR_ARGS_HPP
#define PIPELINE_DETECTOR_ARGS_HPP

#include <string>
#include <vector>

namespace pbpipe {

struct DetectorShape {
    int npoints = 256;  // analysis window, samples
    int hop = 128;      // frame period, samples
    int nfilters = 11;
    bool gives_inputs = false;  // the arguments set the number of inputs
};

DetectorShape detector_shape(const std::vector<std::string> &words);

// The first creation argument that the detector would not take (it answers
// those with its usage line and ignores what follows): a word that is not
// one of its options, or an option with no value after it.  Its index, or
// -1 if all are taken.
long refused_argument(const std::vector<std::string> &words);

// What is wrong with creation arguments, in words ("" when nothing): one
// the detector would not take (refused_argument), or a value that is not a
// decimal number, which it would read as 0 (so as the option's default).
std::string detector_args_problem(const std::vector<std::string> &words);

// The creation arguments with the number of inputs defaulting to ninputs:
// "-nsigs N" put in front of the option form (a later -nsigs wins), the
// second number added to a positional form of one number.
std::vector<std::string> with_default_inputs(const std::vector<std::string> &words, int ninputs);

}  // namespace pbpipe

#endif
