// What both Vamp plug-ins of the library need from their surroundings.
#ifndef VAMP_FRONTEND_HPP
#define VAMP_FRONTEND_HPP

#include "pipeline/detector.hpp"

#include <vamp-sdk/Plugin.h>

#include <string>
#include <vector>

namespace pbvamp {

// A Vamp plug-in has no console of its own: the runtime's lines go to
// standard error, prefixed by the plug-in's name, and are cleared.
void report_console(const char *who, std::vector<pbpipe::ConsoleLine> &lines);

// Whether the host's sample rate is one the plug-ins analyse: from 1 Hz
// to what a sound file may declare (a rate of 0, below 0 or not a number
// would size every window and filter as nothing).  Says why on standard
// error when not.
bool usable_rate(const char *who, float rate);

// A parameter; whole: whole numbers only; value_names: a switch's names.
Vamp::Plugin::ParameterDescriptor parameter(std::string id, std::string name,
                                            std::string description, std::string unit,
                                            float min, float max, float def, bool whole,
                                            std::vector<std::string> value_names = {});

// An output with one bin per name, each feature timestamped.
Vamp::Plugin::OutputDescriptor output(std::string id, std::string name, std::string description,
                                      std::vector<std::string> bins,
                                      Vamp::Plugin::OutputDescriptor::SampleType type, float rate);

}  // namespace pbvamp

#endif
