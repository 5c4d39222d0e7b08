// The settings of the onset pipeline: the detector's, in time and frequency
// terms so that they mean the same at any sample rate, and the second
// stage's.  Read from and written to plain `key value` files.
#ifndef PIPELINE_ONSET_SETTINGS_HPP
#define PIPELINE_ONSET_SETTINGS_HPP

#include "detector.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace pbpipe {

// How the detector is made, independent of the sample rate.  The growth
// thresholds and the smallest velocity are per filter and input: the
// detector sums growth and velocity over its filters, so the values it gets
// are these times the filters designed (and the inputs, for thresholds).
struct DetectorParams {
    double window_ms = 5.805;        // analysis window (256 samples at 44.1 kHz)
    double hop_ms = 2.902;           // frame period (128 samples at 44.1 kHz)
    double low_hz = 172.3;           // centre of the lowest filter
    double high_hz = 20500;          // highest filter centre kept
    double halftones = 2;            // filter spacing, half tones
    double overlap = 1;              // filter overlap factor
    double min_bandwidth_hz = 258.4;  // smallest filter bandwidth
    double thresh_lo = 0.1;          // growth ending an attack, per filter and input
    double thresh_hi = 0.2;          // growth starting an attack, per filter and input
    double mask_hold_ms = 17.4;      // time a raised mask is held
    double mask_halflife_ms = 12.4;  // half-life of the mask's decay after the hold
    double attack_frames = 1;        // growth measured against the mask this many frames back
    double min_velocity = 0;         // smallest velocity reported, per filter
    bool mix = true;                 // channels averaged into one input (else one input each)
};

// The second stage (see onset_stage.hpp).
struct StageParams {
    double search_ms = 28;       // how far before a report the hit's start is looked for
    double pre_ms = 45;          // span before the start whose maximum a hit must rise above
    double pre_decay_db_s = 40;  // that span's frames count this much less per second of their age
    double starts = 4;           // > 1: of the rises steeper than 1/starts of the steepest, the hit rising most
    double rise_avg_ms = 3.5;    // the rise compares energies averaged over this long (0: the frames')
    double post_ms = 10;         // span after the start in which the hit's peak is taken
    double peak_by_ms = 3;       // ... and no later than this after the report (0: post_ms alone)
    double rise_db = 2;          // least rise of some band over its recent maximum and floor
    double noise_margin = 1.15;// more rise asked of narrow bands, whose noise fluctuates more
    double decay_db_s = 0;       // each band's past maxima, lowered this fast (dB/s), are a reference too (0: off)
    double decay_margin_db = 0;  // ... lowered by this much, dB
    double decay_rise_db = 12;   // ... for reports rising less than this above their recent past
    double alone_ms = 800;       // an onset with no onset this long before it (ms; not the sound's first),
    double alone_rise_db = 30;   // rising at least this much (dB), came alone (alone_ms 0: none does);
    double alone_decay_db_s = 40;  // until the next onset, a report rising less than decay_rise_db must rise
                                   // above its held decay, lowered this fast (dB/s),
    double alone_merge_ms = 100;   // and come at least this long after it (ms)
    double floor_db = 0;         // margin above the adaptive noise floor
    double floor_s = 0.5;        // memory of the noise floor
    double floor_quantile = 0.9;  // the level a block's noise stays under this often
    double retrigger_ms = 0;     // a report this soon after an onset, with its spectrum's shape
    double retrigger_likeness = 0.95;  // (cosine at least this) and rising less than
    double retrigger_rise_db = 10;     // this, is a re-trigger of it
    double swell_ms = 0;         // with that shape this soon, whatever its rise, it is the same hit
    double merge_ms = 30;        // an onset this close after the previous one is the same hit
    double spectra_ms = 15;      // an onset takes the spectra and velocity of the strongest report
                                 // this soon after its start (at most merge_ms)
    double time_offset_ms = 0.7;   // subtracted from every refined time
};

// The stage a run that learns gets: learning is from isolated hits, so
// unless the settings ask for a re-trigger test of their own, a report
// within 800 ms of the last onset, with a spectrum like its (cosine 0.9 or
// more), that rises less than 20 dB, or that comes within 100 ms whatever
// its rise, is dropped; unless they set a held decay, every report must
// rise above the held decay of 40 dB/s; and reports within 100 ms of an
// onset are the same hit (a rattling crash, a swelling kick or a tom whose
// body comes back 65 ms in would otherwise give extra examples and shift
// the groups).
StageParams learning_stage(StageParams p);

struct OnsetSettings {
    DetectorParams det;
    StageParams stage;
};

// What the live front ends (listen, the LV2 plug-in) start from: the
// command's settings with higher detector thresholds, 0.143 and 0.286.  At
// the command's the detector fires more often on a hit's first millisecond,
// before the hit is in its window, and the classify stage then names more
// hits otherwise unless an onset is held for longer than a live note can
// wait (see the README's Live section).
OnsetSettings live_settings();

// One settings key: its name, range and meaning, for the parser, the writer
// and the documentation.
struct SettingKey {
    const char *name;
    double lo, hi;     // accepted range, inclusive
    double tune_lo, tune_hi;  // range worth searching when tuning
    const char *meaning;
};

const std::vector<SettingKey> &setting_keys();

// Reads a settings file into s (keys not in the file keep their values).
// False with err = "FILE:LINE: reason" on an unknown key, a bad value or an
// unreadable file.
bool read_settings(const std::string &path, OnsetSettings &s, std::string &err);
// Sets one key from its text value; false with err on a bad key or value.
bool set_setting(OnsetSettings &s, const std::string &key, const std::string &value,
                 std::string &err);
// The value of a numeric key (channels: 1 for mix, 0 for separate); NaN
// for an unknown key.
double get_setting(const OnsetSettings &s, const std::string &key);

// Writes every key with its value, one per line.
void write_settings(std::FILE *out, const OnsetSettings &s);

// The detector's creation arguments and messages for these parameters at
// sample rate sr with ninputs inputs.
struct DetectorPlan {
    std::vector<std::string> args;   // -npts, -hop, -nfilters, -halftones, ...
    std::vector<std::string> sends;  // thresh, mask, minvel, attack-frames
    int nfilters = 0;                // filters the design makes
};
DetectorPlan plan_detector(const DetectorParams &p, int sr, int ninputs);

// The numbers of the plan's messages, for front ends that send them as
// numbers (a plug-in's controls): nfilters as the plan designs them.
struct DetectorMessages {
    float thresh_lo, thresh_hi;  // thresh LO HI
    long mask_hold;              // mask PERIOD DECAY
    float mask_decay;
    float minvel;                // minvel
    long attack_frames;          // attack-frames
};
DetectorMessages detector_messages(const DetectorParams &p, int sr, int nfilters, int ninputs);

}  // namespace pbpipe

#endif
