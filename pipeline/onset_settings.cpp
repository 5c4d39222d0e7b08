/*
 * Holds the onset pipeline's settings as named text keys and turns them into what the detector
 * takes. One table gives each key's range, another the field a numeric key lives in; set_setting
 * checks a value against the first and stores it through the second. read_settings sends each line
 * of a file through set_setting, and write_settings prints lines of the same form. plan_detector
 * converts times and frequencies to samples and bins at one sample rate, counts the filters that
 * result, and hands that count to detector_messages, whose thresholds scale with it.
 */
#include "onset_settings.hpp"

#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pbpipe {

namespace {

// Where each numeric key lives.
struct KeySlot {
    const char *name;
    // Takes non-const settings because set_setting writes through the result; code that only reads
    // calls it on a copy.
    double *(*at)(OnsetSettings &);
};

// The field's name is also the key's text, so renaming a field changes what settings files must
// say.
#define PB_SLOT(part, field) {#field, [](OnsetSettings &s) { return &s.part.field; }}
// A numeric key needs an entry here and in setting_keys: without a slot, set_setting would accept
// the value and store nothing; without a key, it would refuse the name.
const KeySlot slots[] = {
    PB_SLOT(det, window_ms),        PB_SLOT(det, hop_ms),
    PB_SLOT(det, low_hz),           PB_SLOT(det, high_hz),
    PB_SLOT(det, halftones),        PB_SLOT(det, overlap),
    PB_SLOT(det, min_bandwidth_hz), PB_SLOT(det, thresh_lo),
    PB_SLOT(det, thresh_hi),        PB_SLOT(det, mask_hold_ms),
    PB_SLOT(det, mask_halflife_ms), PB_SLOT(det, attack_frames),
    PB_SLOT(det, min_velocity),     PB_SLOT(stage, search_ms),
    PB_SLOT(stage, pre_ms),         PB_SLOT(stage, pre_decay_db_s),
    PB_SLOT(stage, post_ms),        PB_SLOT(stage, peak_by_ms),
    PB_SLOT(stage, starts),         PB_SLOT(stage, rise_avg_ms),
    PB_SLOT(stage, rise_db),        PB_SLOT(stage, noise_margin),
    PB_SLOT(stage, decay_db_s),     PB_SLOT(stage, decay_margin_db),
    PB_SLOT(stage, decay_rise_db),
    PB_SLOT(stage, alone_ms),       PB_SLOT(stage, alone_rise_db),
    PB_SLOT(stage, alone_decay_db_s), PB_SLOT(stage, alone_merge_ms),
    PB_SLOT(stage, floor_db),
    PB_SLOT(stage, floor_s),        PB_SLOT(stage, floor_quantile),
    PB_SLOT(stage, merge_ms),       PB_SLOT(stage, spectra_ms),
    PB_SLOT(stage, retrigger_ms),
    PB_SLOT(stage, retrigger_likeness), PB_SLOT(stage, retrigger_rise_db),
    PB_SLOT(stage, swell_ms),
    PB_SLOT(stage, time_offset_ms),
};
#undef PB_SLOT

// A number as plain decimal text (no exponent, which the detector's
// argument reader would not take), shortest first.
std::string num(double v)
{
    char buf[64];
    // Stops at the first precision that reads back as the same double: 0.143 takes three decimals.
    // If none does, the text with 17 decimals stands.
    for (int prec = 1; prec <= 17; prec++) {
        std::snprintf(buf, sizeof buf, "%.*f", prec, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string t = buf;
    // Zeros are trimmed only behind a decimal point: 12 is printed as "12.0" and becomes "12", and
    // the zeros of 100 stay.
    if (t.find('.') != std::string::npos) {
        while (t.back() == '0') t.pop_back();
        if (t.back() == '.') t.pop_back();
    }
    return t;
}

const SettingKey *find_key(const std::string &name)
{
    for (auto &k : setting_keys())
        if (name == k.name) return &k;
    return nullptr;
}

}  // namespace

// The first two numbers of an entry are the inclusive limits set_setting enforces; the second pair
// is a narrower range that it does not check. The order matters: write_settings prints in it, and
// a description starting with "..." continues the one before.
const std::vector<SettingKey> &setting_keys()
{
    static const std::vector<SettingKey> keys = {
        {"window_ms", 1.5, 100, 3, 12, "detector analysis window"},
        {"hop_ms", 0.1, 100, 1, 6, "detector frame period"},
        {"low_hz", 10, 2000, 50, 400, "centre of the lowest filter"},
        {"high_hz", 500, 48000, 8000, 20500, "highest filter centre kept"},
        {"halftones", 0.1, 12, 1, 6, "filter spacing in half tones"},
        {"overlap", 1, 8, 1, 2, "filter overlap factor"},
        {"min_bandwidth_hz", 1, 5000, 100, 600, "smallest filter bandwidth"},
        {"thresh_lo", 0.0001, 100, 0.03, 0.5, "growth ending an attack, per filter and input"},
        {"thresh_hi", 0.0001, 100, 0.06, 1, "growth starting an attack, per filter and input"},
        {"mask_hold_ms", 0, 200, 0, 40, "time a raised mask is held"},
        {"mask_halflife_ms", 0.1, 2000, 2, 60, "half-life of the mask's decay"},
        {"attack_frames", 1, 8, 1, 3, "growth against the mask this many frames back"},
        {"min_velocity", 0, 1000, 0, 5, "smallest velocity reported, per filter"},
        {"channels", 0, 0, 0, 0, "mix (one input, the channels' mean) or separate"},
        {"search_ms", 2, 100, 15, 40, "how far before a report the hit's start is looked for"},
        {"pre_ms", 1, 200, 5, 50, "span before the start whose maximum a hit must rise above"},
        {"pre_decay_db_s", 0, 2000, 0, 150, "the frames of that span count this many dB less per second of their age"},
        {"starts", 1, 100, 1, 8, "> 1: of the rises steeper than 1/starts of the steepest, the hit rising most is the start"},
        {"rise_avg_ms", 0, 20, 0, 6, "the rise compares band energies averaged over this long (0: 2.1 ms frames)"},
        {"post_ms", 1, 50, 3, 20, "span after the start in which the hit's peak is taken"},
        {"peak_by_ms", 0, 50, 0, 10, "... and no later than this after the report (0: post_ms alone decides)"},
        {"rise_db", -20, 60, 0, 12, "least rise of some band over its recent maximum and floor"},
        {"noise_margin", 0, 10, 0, 2, "extra rise asked of a band: this x 10 dB / sqrt(width x post_ms)"},
        {"decay_db_s", 0, 1000, 0, 200, "each band's past maxima, lowered by this many dB per second of age, are a reference too; 0: off"},
        {"decay_margin_db", 0, 60, 0, 12, "... lowered by this many dB"},
        {"decay_rise_db", 0, 100, 3, 30, "... for a report that rises less than this above its recent past"},
        {"alone_ms", 0, 10000, 0, 2000, "an onset with no onset this long before it, not the sound's first, came alone when it rose enough (0: none does)"},
        {"alone_rise_db", 0, 100, 10, 60, "... at least this many dB"},
        {"alone_decay_db_s", 0, 1000, 10, 120, "until the next onset, reports rising less than decay_rise_db must rise above its held decay, lowered this many dB per second"},
        {"alone_merge_ms", 0, 500, 30, 200, "... and come this long after it"},
        {"floor_db", -20, 60, 0, 12, "margin above the adaptive noise floor"},
        {"floor_s", 0.05, 60, 0.2, 3, "memory of the noise floor"},
        {"floor_quantile", 0, 1, 0.5, 0.99, "the level a block's noise stays under this often"},
        {"merge_ms", 0, 200, 10, 50, "an onset this close after the previous one is the same hit"},
        {"spectra_ms", 0, 200, 0, 30, "an onset takes the spectra and velocity of the strongest report this soon after its start (at most merge_ms)"},
        {"retrigger_ms", 0, 2000, 0, 500, "a report this soon after an onset can be a re-trigger of it (0: never)"},
        {"retrigger_likeness", 0, 1, 0.8, 0.99, "... when its spectrum's cosine with the onset's is at least this"},
        {"retrigger_rise_db", -20, 100, 3, 20, "... and it rises less than this"},
        {"swell_ms", 0, 500, 0, 100, "a report with the last onset's shape this soon is the same hit, whatever its rise"},
        {"time_offset_ms", -50, 50, -3, 3, "subtracted from every refined onset time"},
    };
    return keys;
}

// On failure s is unchanged and err says why. Relations between keys are not checked here, since
// callers set one key at a time.
bool set_setting(OnsetSettings &s, const std::string &key, const std::string &value,
                 std::string &err)
{
    const SettingKey *k = find_key(key);
    if (!k) {
        err = "unknown key '" + key + "'";
        return false;
    }
    // This key takes a word and its table limits are both 0, so it must be dealt with before the
    // number test.
    if (key == "channels") {
        if (value != "mix" && value != "separate") {
            err = "channels: '" + value + "' is not mix or separate";
            return false;
        }
        s.det.mix = value == "mix";
        return true;
    }
    double v;
    // The finite test is needed beside the limits: a NaN compares false with both and would pass
    // them.
    if (!parse_double(value, v) || !std::isfinite(v) || v < k->lo || v > k->hi) {
        err = key + ": '" + value + "' is not a number from " + num(k->lo) + " to " +
              num(k->hi);
        return false;
    }
    for (auto &slot : slots)
        if (key == slot.name) *slot.at(s) = v;
    return true;
}

// Keys the file leaves out keep the value s came with, and a repeated key takes its last value.
// Lines are stored as they are read, so after a failure s holds those before the bad one.
bool read_settings(const std::string &path, OnsetSettings &s, std::string &err)
{
    std::ifstream in(path);
    if (!in) {
        err = path + ": cannot open";
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        auto words = split_words(line);
        if (words.empty()) continue;
        std::string why;
        if (words.size() != 2)
            why = "expected 'key value', got " + std::to_string(words.size()) + " words";
        else if (set_setting(s, words[0], words[1], why))
            continue;
        err = path + ":" + std::to_string(n) + ": " + why;
        return false;
    }
    // Checked after the last line because the two keys may come in either order. A file that sets
    // just one is held against the other's value already in s; equal values pass.
    if (s.det.thresh_lo > s.det.thresh_hi) {
        err = path + ": thresh_lo is above thresh_hi";
        return false;
    }
    return true;
}

// Gives channels as 1 for mix and 0 for separate, the numbers set_setting_number accepts. An
// unknown key gives NaN, which equals nothing, so test for it with isnan.
double get_setting(const OnsetSettings &s, const std::string &key)
{
    if (key == "channels") return s.det.mix ? 1 : 0;
    OnsetSettings copy = s;
    for (auto &slot : slots)
        if (key == slot.name) return *slot.at(copy);
    return std::nan("");
}

void write_settings(std::FILE *out, const OnsetSettings &s)
{
    OnsetSettings copy = s;
    for (auto &k : setting_keys()) {
        if (std::string(k.name) == "channels") {
            std::fprintf(out, "channels %s\n", s.det.mix ? "mix" : "separate");
            continue;
        }
        for (auto &slot : slots)
            if (std::string(k.name) == slot.name)
                std::fprintf(out, "%s %s\n", k.name, num(*slot.at(copy)).c_str());
    }
}

// Both thresholds are per filter and input: with 10 filters and one input, detector_messages makes
// them 1.43 and 2.86.
OnsetSettings live_settings()
{
    OnsetSettings s;
    s.det.thresh_lo = 0.143;
    s.det.thresh_hi = 0.286;
    return s;
}

StageParams learning_stage(StageParams p)
{
    // The four values go together: if either time is already set, the caller's re-trigger and
    // swell settings are all left alone.
    if (p.retrigger_ms == 0 && p.swell_ms == 0) {
        p.retrigger_ms = 800;
        p.retrigger_likeness = 0.9;
        p.retrigger_rise_db = 20;
        p.swell_ms = 100;
    }
    if (p.decay_db_s == 0) {
        p.decay_db_s = 40;
        // 100 is the key's upper limit, so reports rising by anything less are held to the decay
        // reference.
        p.decay_rise_db = 100;
    }
    // Only ever raised: 50 becomes 100, 150 stays.
    p.merge_ms = std::max(p.merge_ms, 100.0);
    return p;
}

DetectorPlan plan_detector(const DetectorParams &p, int sr, int ninputs)
{
    DetectorPlan plan;
    // At least 64 points: 5 ms at 8000 Hz would be 40. The bin width below comes from the rounded
    // size, so that frequencies convert to bins of the window really used.
    const int npts = std::max(64, int(std::lround(p.window_ms * sr / 1000)));
    const int hop = std::max(1, int(std::lround(p.hop_ms * sr / 1000)));
    const double bin_hz = double(sr) / npts;
    const double firstbin = p.low_hz / bin_hz, minbw = p.min_bandwidth_hz / bin_hz;
    // The filters the design makes below high_hz: the design's own steps
    // (centres in bins; the geometric step until the bandwidth floor holds).
    {
        // r is the ratio of neighbouring centres, k the half-width relative to the centre at which
        // neighbours just meet: 12 half tones give r = 2 and k = 1/3, and (1 + k) / (1 - k) is 2
        // again.
        const double r = std::exp(p.halftones * std::log(2.0) / 12), k = (r - 1) / (r + 1);
        const double m = std::max(minbw, 1.5), o = std::max(p.overlap, 1.0);
        double cf = std::max(firstbin, 0.5), bw;
        if (cf < m / 1.5) cf = m / 1.5;
        bw = std::max(o * k * cf, m * 0.5);
        // bw is a half-width in bins. The last test ends the loop once bw exceeds 3/16 of the
        // window, which is 48 bins for 256 points.
        while (plan.nfilters < 50 && cf <= npts / 2 && cf * bin_hz <= p.high_hz &&
               int(npts * 0.75 / bw) > 3) {
            plan.nfilters++;
            double cf2 = (cf + bw / o) / (1 - k), bw2 = k * o * cf2;
            // Where the geometric half-width falls below the floor, filters have a fixed width and
            // evenly spaced centres, m / o bins apart.
            if (m * 0.5 > bw2) {
                bw2 = m * 0.5;
                cf2 = cf + m / o;
            }
            cf = cf2;
            bw = bw2;
        }
        // The loop makes no filter when, say, low_hz is above high_hz; a count of 0 would also
        // make every threshold 0.
        plan.nfilters = std::max(plan.nfilters, 1);
    }
    // The first bin and bandwidth go out as asked for, not as limited in the loop above.
    plan.args = {"-npts",      std::to_string(npts),      "-hop",      std::to_string(hop),
                 "-nfilters",  std::to_string(plan.nfilters), "-halftones", num(p.halftones),
                 "-overlap",   num(p.overlap),            "-firstbin", num(firstbin),
                 "-minbandwidth", num(minbw)};
    const DetectorMessages m = detector_messages(p, sr, plan.nfilters, ninputs);
    plan.sends = {"thresh " + num(m.thresh_lo) + " " + num(m.thresh_hi),
                  "mask " + std::to_string(m.mask_hold) + " " + num(m.mask_decay),
                  "minvel " + num(m.minvel),
                  "attack-frames " + std::to_string(m.attack_frames)};
    return plan;
}

DetectorMessages detector_messages(const DetectorParams &p, int sr, int nfilters, int ninputs)
{
    // Must round as plan_detector does, or the mask times would be counted in frames of another
    // length than the detector's.
    const int hop = std::max(1, int(std::lround(p.hop_ms * sr / 1000)));
    const double scale = double(nfilters) * std::max(ninputs, 1);
    const double frame_ms = 1000.0 * hop / sr;
    // Thresholds grow with filters and inputs, the least velocity with filters alone. Times become
    // frames: with 3 ms frames a half-life of 30 ms gives a factor of about 0.933 per frame, which
    // halves the mask in ten.
    return {float(p.thresh_lo * scale), float(p.thresh_hi * scale),
            std::lround(p.mask_hold_ms / frame_ms), float(std::pow(0.5, frame_ms / p.mask_halflife_ms)),
            float(p.min_velocity * nfilters), std::lround(p.attack_frames)};
}

}  // namespace pbpipe
