#include "detector_args.hpp"

#include "onset/dudi.h"

#include "text.hpp"

#include <cctype>
#include <cmath>

namespace pbpipe {

namespace {

// A float as the detector reads an atom: a word that is not a number is 0.
double value_of(const std::string &w)
{
    double d;
    return parse_decimal(w, d) ? d : 0.0;
}

// A word the detector's arguments take as a number (a float atom).
bool is_number(const std::string &w)
{
    double d;
    return parse_decimal(w, d);
}

bool is_option(const std::string &w)
{
    static const char *const options[] = {"-npts",      "-hop",     "-nsigs",
                                          "-nfilters",  "-halftones", "-overlap",
                                          "-firstbin",  "-minbandwidth", "-spew"};
    for (const char *o : options)
        if (w == o) return true;
    return false;
}

}  // namespace

long refused_argument(const std::vector<std::string> &words)
{
    // The positional form takes two numbers and ignores the rest.
    if (words.empty() || is_number(words[0])) return -1;
    for (std::size_t i = 0; i < words.size(); i += 2)
        if (!is_option(words[i]) || i + 1 >= words.size()) return long(i);
    return -1;
}

std::string detector_args_problem(const std::vector<std::string> &w)
{
    // The detector builds itself from the arguments it took before one it
    // does not know; analysing with half the settings is not what was asked.
    if (long k = refused_argument(w); k >= 0) {
        const std::string &bad = w[std::size_t(k)];
        if (std::size_t(k) + 1 == w.size() && bad.size() > 1 && bad[0] == '-' &&
            !std::isdigit((unsigned char)bad[1]))
            return "'" + bad + "' needs a value";
        return "dudi~ has no option '" + bad +
               "' (it takes -npts, -hop, -nsigs, -nfilters, -halftones, -overlap, "
               "-firstbin, -minbandwidth, -spew, each with a value)";
    }
    if (!w.empty() && is_number(w[0])) {  // the positional form: HOP NSIGS
        if (w.size() >= 2 && !is_number(w[1]))
            return "the number of inputs must be a number, not '" + w[1] + "'";
        return "";
    }
    for (std::size_t i = 0; i + 1 < w.size(); i += 2)
        if (!is_number(w[i + 1])) return "'" + w[i] + "' needs a number, not '" + w[i + 1] + "'";
    return "";
}

DetectorShape detector_shape(const std::vector<std::string> &words)
{
    DetectorShape s;
    double npts = 256, hop = 128, nfilters = 11;
    if (!words.empty() && is_number(words[0])) {
        hop = std::trunc(value_of(words[0]));
        s.gives_inputs = words.size() >= 2;
    } else {
        for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
            const std::string &w = words[i];
            double v = value_of(words[i + 1]);
            if (w == "-npts") npts = std::trunc(v);
            else if (w == "-hop") hop = std::trunc(v);
            else if (w == "-nfilters") nfilters = std::trunc(v);
            else if (w == "-nsigs") s.gives_inputs = true;
            else if (!is_option(w))
                break;
        }
    }
    // Corrections as the detector makes them, with sane bounds for sizing.
    s.npoints = npts < 64 ? 256 : npts > DUDI_MAXPOINTS ? DUDI_MAXPOINTS : int(npts);  // the detector's cap
    s.hop = hop < 1 ? s.npoints / 2 : hop > 1e7 ? 10000000 : int(hop);
    s.nfilters = nfilters < 1 ? 11 : nfilters > 50 ? 50 : int(nfilters);  // the detector's limit
    return s;
}

std::vector<std::string> with_default_inputs(const std::vector<std::string> &words, int ninputs)
{
    std::vector<std::string> out;
    if (!words.empty() && is_number(words[0])) {
        out = words;
        if (words.size() == 1) out.push_back(std::to_string(ninputs));
        return out;
    }
    out = {"-nsigs", std::to_string(ninputs)};
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

}  // namespace pbpipe
