/*
 * Small helpers shared by the plug-ins: a check of the sample rate, a drain for console lines, and
 * two builders that fill Vamp descriptors from plain arguments. The builders derive the dependent
 * fields, so the bin count follows the list of names and the quantize step follows the
 * whole-number flag.
 */
#include "frontend.hpp"

#include "pipeline/sound_stream.hpp"

#include <cstdio>

namespace pbvamp {

bool usable_rate(const char *who, float rate)
{
    // NaN fails both comparisons and falls through to the refusal. The inverted test, rate < 1 ||
    // rate > max, would let it pass.
    if (rate >= 1 && rate <= float(pbpipe::SoundStream::max_sample_rate)) return true;
    std::fprintf(stderr, "%s: a sample rate of %g Hz is not analysed (1 to %d Hz)\n", who, double(rate),
                 pbpipe::SoundStream::max_sample_rate);
    return false;
}

void report_console(const char *who, std::vector<pbpipe::ConsoleLine> &lines)
{
    for (auto &l : lines)
        std::fprintf(stderr, "%s: %s%s\n", who, l.error ? "error: " : "", l.text.c_str());
    lines.clear();
}

Vamp::Plugin::ParameterDescriptor parameter(std::string id, std::string name,
                                            std::string description, std::string unit,
                                            float min, float max, float def, bool whole,
                                            std::vector<std::string> value_names)
{
    Vamp::Plugin::ParameterDescriptor d;
    d.identifier = std::move(id);
    d.name = std::move(name);
    d.description = std::move(description);
    d.unit = std::move(unit);
    d.minValue = min;
    d.maxValue = max;
    d.defaultValue = def;
    d.isQuantized = whole;
    // Hosts look at the step only when isQuantized is set.
    d.quantizeStep = whole ? 1 : 0;
    d.valueNames = std::move(value_names);
    return d;
}

Vamp::Plugin::OutputDescriptor output(std::string id, std::string name, std::string description,
                                      std::vector<std::string> bins,
                                      Vamp::Plugin::OutputDescriptor::SampleType type, float rate)
{
    Vamp::Plugin::OutputDescriptor o;
    o.identifier = std::move(id);
    o.name = std::move(name);
    o.description = std::move(description);
    o.hasFixedBinCount = true;
    // Counted before the next line moves the names away and leaves bins without them.
    o.binCount = bins.size();
    o.binNames = std::move(bins);
    o.sampleType = type;
    o.sampleRate = rate;
    return o;
}

}  // namespace pbvamp

