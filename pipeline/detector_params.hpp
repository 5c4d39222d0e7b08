// The detector's settings by name, for front ends that set them one value
// at a time (a Vamp host's parameters, Python keywords): each maps to a
// creation argument of dudi~ or to a message sent before the audio.
#ifndef PIPELINE_DETECTOR_PARAMS_HPP
#define PIPELINE_DETECTOR_PARAMS_HPP

#include "detector.hpp"

#include <map>
#include <span>
#include <string>

namespace pbpipe {

struct DetectorParam {
    const char *name;         // identifier (Vamp parameter, Python keyword)
    const char *label;        // short human name
    const char *description;  // one sentence
    const char *unit;         // "" when none
    float min, max;           // accepted range
    float def;                // the detector's default
    bool integer;             // whole numbers only
};

// Every setting, bank first (creation arguments), then the messages.
std::span<const DetectorParam> detector_params();
const DetectorParam *find_detector_param(const std::string &name);

// The settings for these values (a name left out keeps its default) on top
// of base (block, plug-in folder).  Values equal to the defaults add
// nothing, so the defaults give the plain detector the command runs.  An
// unknown name or a value outside its range throws std::invalid_argument
// naming it.
DetectorSettings settings_from_params(const std::map<std::string, float> &values,
                                      DetectorSettings base);

}  // namespace pbpipe

#endif
