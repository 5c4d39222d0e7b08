// The second stage, the settings and the classify stage on synthetic drum
// sounds made here: a ragged crash decay, a kick with a soft hat in its
// tail, second reports of one hit, pink noise, hits at three sample rates.
// The detector is stood in for by report times (the stage sees only a
// report's time, and the audio), late by a few ms as the detector's are.
#include "pipeline/onset_settings.hpp"
#include "pipeline/onset_stage.hpp"
#include "pipeline/templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

// Allocations made by this process, to check that the stage's steady state
// makes none.  (GCC cannot see that these operators pair malloc with free.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static std::atomic<long> allocations{0};
void *operator new(std::size_t n)
{
    allocations++;
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using pbpipe::OnsetReport;
using pbpipe::OnsetStage;
using pbpipe::StageParams;

struct Noise {
    std::uint32_t s;
    float next()
    {
        s = s * 1664525u + 1013904223u;
        return float(std::int32_t(s)) / 2147483648.0f;
    }
};

// Sounds added into x at time `at` (seconds).
void kick(std::vector<float> &x, int sr, double at, float amp)
{
    double phase = 0;
    for (long i = 0; i < long(0.6 * sr); i++) {
        long k = long(at * sr) + i;
        if (k >= long(x.size())) break;
        double t = double(i) / sr;
        phase += 2 * M_PI * (50 + 110 * std::exp(-t / 0.03)) / sr;
        x[std::size_t(k)] += amp * float(std::exp(-t / 0.15) * std::sin(phase));
    }
}

// High-passed noise with an exponential decay, optionally ragged (its
// level beating at mod_hz, as a crash's does).
void noise_hit(std::vector<float> &x, int sr, double at, float amp, double decay, double mod_hz,
               std::uint32_t seed)
{
    Noise n{seed};
    float prev = 0;
    for (long i = 0; i < long(6 * decay * sr); i++) {
        long k = long(at * sr) + i;
        if (k >= long(x.size())) break;
        double t = double(i) / sr;
        float w = n.next(), hp = w - prev;
        prev = w;
        double env = std::exp(-t / decay) * (mod_hz > 0 ? 1 + 0.15 * std::sin(2 * M_PI * mod_hz * t) : 1);
        x[std::size_t(k)] += amp * float(env) * hp;
    }
}

// Pink noise (a sum of one-pole filtered white noises) at rms dBFS.
std::vector<float> pink(int sr, double seconds, double rms_db, std::uint32_t seed)
{
    Noise n{seed};
    std::vector<float> x(std::size_t(seconds * sr));
    double b[6] = {};
    const double pole[6] = {0.99886, 0.99332, 0.96900, 0.86650, 0.55000, -0.7616};
    const double gain[6] = {0.0555179, 0.0750759, 0.1538520, 0.3104856, 0.5329522, -0.0168980};
    double sq = 0;
    for (auto &v : x) {
        double w = n.next(), y = 0;
        for (int k = 0; k < 6; k++) y += b[k] = pole[k] * b[k] + gain[k] * w;
        v = float(y + 0.5362 * w);
        sq += double(v) * v;
    }
    const double scale = std::pow(10.0, rms_db / 20) / std::sqrt(sq / double(x.size()));
    for (auto &v : x) v = float(v * scale);
    return x;
}

// Runs the stage over x in chunks of `chunk` samples, handing it each report
// once the audio is a block past its time (as the detector's come).
std::vector<OnsetReport> run_reports(const std::vector<float> &x, int sr, std::vector<OnsetReport> reports,
                                     std::size_t chunk = 4096, const StageParams &p = {})
{
    OnsetStage stage(p, sr);
    std::vector<OnsetReport> onsets;
    std::size_t next = 0;
    for (std::size_t pos = 0; pos < x.size(); pos += chunk) {
        std::size_t n = std::min(chunk, x.size() - pos);
        const float *ch[] = {x.data() + pos};
        stage.audio(ch, 1, n);
        while (next < reports.size() && reports[next].time * sr + 64 <= double(pos + n))
            stage.report(std::move(reports[next++]));
        for (OnsetReport r; stage.next(r);) onsets.push_back(std::move(r));
    }
    stage.finish();
    for (OnsetReport r; stage.next(r);) onsets.push_back(std::move(r));
    return onsets;
}

std::vector<double> run_stage(const std::vector<float> &x, int sr, const std::vector<double> &reports,
                              std::size_t chunk = 4096, const StageParams &p = {})
{
    std::vector<OnsetReport> in(reports.size());
    for (std::size_t k = 0; k < in.size(); k++) in[k].time = reports[k];
    std::vector<double> onsets;
    for (auto &r : run_reports(x, sr, std::move(in), chunk, p)) onsets.push_back(r.time);
    return onsets;
}

// The detector's re-triggers: reports every `every` seconds over a span.
void retriggers(std::vector<double> &reports, double from, double to, double every)
{
    for (double t = from; t < to; t += every) reports.push_back(t);
    std::sort(reports.begin(), reports.end());
}

TEST(OnsetStage, OneOnsetPerHitAtItsStart)
{
    const int sr = 44100;
    struct Case {
        const char *what;
        std::vector<double> hits;     // true starts, s
        std::vector<double> reports;  // what the detector says, s
        std::vector<double> onsets;   // expected
    };
    std::vector<Case> cases;
    {
        // A crash decaying over seconds, ragged: the detector re-triggers
        // in its decay every 45 ms; one onset.
        Case c{"crash decay", {0.5}, {0.507}, {0.5}};
        retriggers(c.reports, 0.56, 1.6, 0.045);
        cases.push_back(c);
    }
    {
        // A kick with a long tail and a hat 20 dB softer in it: both.
        Case c{"soft hat in a kick's tail", {0.3, 0.55}, {0.306, 0.558}, {0.3, 0.55}};
        retriggers(c.reports, 0.36, 0.54, 0.04);
        cases.push_back(c);
    }
    // Two reports of one hit, 5 and 12 ms after it.
    cases.push_back({"second report", {0.4}, {0.405, 0.412, 0.43}, {0.4}});
    // A flam: grace note 15 ms before the main hit is one onset, the first.
    cases.push_back({"flam", {0.4, 0.415}, {0.406, 0.421}, {0.4}});
    // A soft hat in pink noise: it rises out of the noise above 12 kHz only.
    cases.push_back({"hat in noise", {0.6}, {0.606}, {0.6}});
    // A hit alone, 0.9 s after the last: a swell in its decay rises above
    // its recent past, but not above the hit's own decay; one onset.
    cases.push_back({"swell after a hit alone", {0.1, 1.0}, {0.106, 1.006, 1.306}, {0.1, 1.0}});
    // ... while a hit 20 dB softer, under that decay too but rising far
    // above its recent past, is a hit of its own.
    cases.push_back({"soft hit after a hit alone", {0.1, 1.0, 1.4}, {0.106, 1.006, 1.406}, {0.1, 1.0, 1.4}});

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x(std::size_t(2.0 * sr));
        if (std::string(c.what) == "crash decay") noise_hit(x, sr, 0.5, 0.5f, 0.8, 11, 1);  // beating ±15 %
        if (std::string(c.what) == "soft hat in a kick's tail") {
            kick(x, sr, 0.3, 0.8f);
            noise_hit(x, sr, 0.55, 0.08f, 0.03, 0, 2);
        }
        if (std::string(c.what) == "second report") kick(x, sr, 0.4, 0.5f);
        if (std::string(c.what) == "flam") {
            noise_hit(x, sr, 0.4, 0.1f, 0.1, 0, 3);
            noise_hit(x, sr, 0.415, 0.4f, 0.1, 0, 4);
        }
        if (std::string(c.what) == "swell after a hit alone") {
            kick(x, sr, 0.1, 0.5f);
            noise_hit(x, sr, 1.0, 0.5f, 0.12, 0, 5);   // 72 dB/s
            noise_hit(x, sr, 1.3, 0.08f, 0.05, 0, 6);  // 7 dB above what is left of it
        }
        if (std::string(c.what) == "soft hit after a hit alone") {
            kick(x, sr, 0.1, 0.5f);
            noise_hit(x, sr, 1.0, 0.5f, 0.06, 0, 5);
            noise_hit(x, sr, 1.4, 0.05f, 0.06, 0, 6);
        }
        if (std::string(c.what) == "hat in noise") {
            x = pink(sr, 2.0, -30, 8);
            noise_hit(x, sr, 0.6, 0.02f, 0.02, 0, 9);
        }
        auto got = run_stage(x, sr, c.reports);
        std::string at;
        for (double t : got) at += " " + std::to_string(t);
        ASSERT_EQ(got.size(), c.onsets.size()) << at;
        for (std::size_t k = 0; k < got.size(); k++) EXPECT_NEAR(got[k], c.onsets[k], 0.0015);
    }
}

// The first report of a hit often fires on its first millisecond and holds
// what sounded before it; the onset takes the spectra and velocity of the
// strongest report within spectra_ms (15 ms) of its start.  A snare after a
// kick whose tail still sounds: a weak report with the kick's spectrum,
// then the snare's own.
TEST(OnsetStage, OnsetTakesItsStrongestReport)
{
    const int sr = 44100;
    std::vector<float> x(std::size_t(1.2 * sr));
    kick(x, sr, 0.1, 0.8f);
    noise_hit(x, sr, 0.5, 0.5f, 0.08, 0, 5);
    auto report = [](double t, float velocity, float low, float high) {
        OnsetReport r;
        r.time = t;
        r.velocity = velocity;
        r.templ = int(velocity);
        r.spectra = {{low, high}};
        return r;
    };
    struct Case {
        const char *what;
        std::vector<OnsetReport> reports;
        float velocity;  // of the onset at 0.5 s
        float high;      // its spectrum's second value
    } cases[] = {
        {"a stronger report 8 ms later", {report(0.5005, 3, 9, 1), report(0.5085, 120, 1, 9)}, 120, 9},
        {"the first is the strongest", {report(0.5005, 120, 1, 9), report(0.5085, 3, 9, 1)}, 120, 9},
        {"the stronger beyond spectra_ms", {report(0.5005, 3, 9, 1), report(0.518, 120, 1, 9)}, 3, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<OnsetReport> in = {report(0.106, 200, 9, 1)};
        for (auto &r : c.reports) in.push_back(r);
        auto got = run_reports(x, sr, in);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NEAR(got[1].time, 0.5, 0.0015);
        EXPECT_EQ(got[1].velocity, c.velocity);
        EXPECT_EQ(got[1].templ, int(c.velocity));
        EXPECT_EQ(got[1].spectra[0][1], c.high);
    }

    // Live, the caller says when every report up to a time has come: the
    // onset goes out once spectra_ms after its start has passed, without
    // waiting for a later report.
    OnsetStage stage({}, sr);
    std::vector<OnsetReport> in = {report(0.5005, 3, 9, 1), report(0.5085, 120, 1, 9)};
    std::size_t next = 0;
    double out_at = -1;
    for (std::size_t pos = 0; pos + 64 <= x.size() && out_at < 0; pos += 64) {
        const float *ch[] = {x.data() + pos};
        stage.audio(ch, 1, 64);
        while (next < in.size() && in[next].time * sr <= double(pos + 64)) stage.report(std::move(in[next++]));
        stage.reports_until(double(pos + 64) / sr);
        OnsetReport r;
        if (stage.next(r)) {
            EXPECT_EQ(r.velocity, 120);
            out_at = double(pos + 64) / sr;
        }
    }
    EXPECT_GE(out_at, 0.5 + 0.015 - 0.002);
    EXPECT_LT(out_at, 0.5 + 0.015 + 0.002);
}

// Pink noise alone: the stage keeps hardly any of the detector's reports
// (the command's test on a minute of it expects none), the same at every
// level.
TEST(OnsetStage, StationaryNoiseIsDropped)
{
    std::vector<double> kept;
    for (double level : {-56.0, -36.0, -16.0}) {
        const int sr = 44100;
        auto x = pink(sr, 20, level, 7);
        std::vector<double> reports;
        retriggers(reports, 0.1, 19.9, 0.25);  // a report every 250 ms: more than the detector's
        auto got = run_stage(x, sr, reports);
        EXPECT_LE(got.size(), 1u) << level << " dBFS";
        if (level == -56.0) kept = got;
        EXPECT_EQ(got, kept) << level << " dBFS";  // levels are relative
    }
}

// Hits at 44.1, 48 and 96 kHz: the same onsets, each within a millisecond
// of its start, from reports 3 to 12 ms late.
TEST(OnsetStage, TimesAtEverySampleRate)
{
    for (int sr : {44100, 48000, 96000}) {
        SCOPED_TRACE(sr);
        std::vector<float> x(std::size_t(3.0 * sr));
        std::vector<double> hits, reports;
        for (int k = 0; k < 12; k++) {
            double t = 0.2 + 0.23 * k + 0.0007 * k;
            hits.push_back(t);
            reports.push_back(t + 0.003 + 0.0008 * k);
            if (k % 3 == 0) kick(x, sr, t, 0.7f);
            if (k % 3 == 1) noise_hit(x, sr, t, 0.4f, 0.06, 0, std::uint32_t(k));
            if (k % 3 == 2) noise_hit(x, sr, t, 0.2f, 0.02, 0, std::uint32_t(k));
        }
        auto got = run_stage(x, sr, reports);
        ASSERT_EQ(got.size(), hits.size());
        double sum = 0;
        for (std::size_t k = 0; k < got.size(); k++) {
            EXPECT_NEAR(got[k], hits[k], 0.002) << k;
            sum += got[k] - hits[k];
        }
        // Sharp synthetic hits come out about a millisecond late: the
        // offset is set for recorded and synthetic drums, whose attacks
        // take a little time.
        EXPECT_NEAR(sum / double(got.size()), 0.0, 0.0015);
    }
}

// One channel goes to the band filters as it is, without the mixing
// loop: the same energies, to the bit, as that loop's mean of two equal
// channels ((0 + x) + x, halved: x, with +0 for -0), over noise, silence
// of either sign long enough for the filters to settle on zeros, and
// subnormal samples.
TEST(OnsetStage, OneChannelFiltersAsTheMixedMean)
{
    const int sr = 44100;
    std::vector<float> x = pink(sr, 1.0, -20, 3);
    std::uint32_t lcg = 9;
    for (std::size_t i = 0; i < x.size(); i++) {
        lcg = lcg * 1664525u + 1013904223u;
        const std::size_t at = i % 11025;
        if (i >= 11025 && i < 33075) x[i] = at % 7 == 3 ? 1e-40f * float(lcg >> 28) : (lcg & 1 ? -0.0f : 0.0f);
    }
    OnsetStage one({}, sr), two({}, sr);
    std::vector<pbpipe::BandEnergy::Energies> a(x.size()), b(x.size());
    int na = 0, nb = 0;
    for (std::size_t pos = 0; pos < x.size(); pos += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, x.size() - pos);
        const float *mono[] = {x.data() + pos};
        const float *pair[] = {x.data() + pos, x.data() + pos};
        na += one.filter(mono, 1, n, a.data() + na);
        nb += two.filter(pair, 2, n, b.data() + nb);
    }
    ASSERT_EQ(na, nb);
    ASSERT_GT(na, 100);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), std::size_t(na) * sizeof a[0]), 0);
}

// Chunks of any size give the same onsets, and once running the stage
// allocates nothing.
TEST(OnsetStage, StreamsWithoutAllocating)
{
    const int sr = 48000;
    std::vector<float> x(std::size_t(4.0 * sr));
    std::vector<double> reports;
    for (int k = 0; k < 16; k++) {
        noise_hit(x, sr, 0.1 + 0.24 * k, 0.5f, 0.05, 0, std::uint32_t(k + 1));
        reports.push_back(0.1 + 0.24 * k + 0.006);
    }
    retriggers(reports, 0.05, 3.9, 0.05);
    auto whole = run_stage(x, sr, reports, 4096);
    EXPECT_EQ(whole.size(), 16u);
    for (std::size_t chunk : {1, 37, 1000, 24000}) EXPECT_EQ(run_stage(x, sr, reports, chunk), whole);

    OnsetStage stage({}, sr);
    std::vector<OnsetReport> in(reports.size());
    for (std::size_t k = 0; k < in.size(); k++) {
        in[k].time = reports[k];
        in[k].spectra.assign(1, std::vector<float>(8, 1.0f));
    }
    OnsetReport out;
    out.spectra.assign(1, std::vector<float>(8, 0.0f));
    std::size_t next = 0, found = 0;
    const long before = allocations;
    for (std::size_t pos = 0; pos < x.size(); pos += 512) {
        const float *ch[] = {x.data() + pos};
        stage.audio(ch, 1, std::min<std::size_t>(512, x.size() - pos));
        while (next < in.size() && in[next].time * sr + 64 <= double(pos + 512))
            stage.report(std::move(in[next++]));
        while (stage.next(out)) found++;
    }
    EXPECT_EQ(allocations - before, 0);
    EXPECT_GE(found, 15u);
}

TEST(OnsetSettings, DetectorPlanInTimeAndFrequency)
{
    struct Case {
        int sr, npts, hop;
    } cases[] = {{44100, 256, 128}, {48000, 279, 139}, {96000, 557, 279}};
    const pbpipe::DetectorParams p;
    const int filters = pbpipe::plan_detector(p, 44100, 1).nfilters;
    EXPECT_GE(filters, 20);  // up to the cymbals, not 11 filters stopping near 5.5 kHz
    for (auto &c : cases) {
        auto plan = pbpipe::plan_detector(p, c.sr, 1);
        SCOPED_TRACE(c.sr);
        EXPECT_EQ(plan.args[1], std::to_string(c.npts));
        EXPECT_EQ(plan.args[3], std::to_string(c.hop));
        EXPECT_EQ(plan.nfilters, filters);
        // Thresholds scale with the filters and the inputs.
        auto two = pbpipe::plan_detector(p, c.sr, 2);
        float lo1, hi1, lo2, hi2;
        ASSERT_EQ(std::sscanf(plan.sends[0].c_str(), "thresh %f %f", &lo1, &hi1), 2);
        ASSERT_EQ(std::sscanf(two.sends[0].c_str(), "thresh %f %f", &lo2, &hi2), 2);
        EXPECT_NEAR(hi1, p.thresh_hi * filters, 1e-3);
        EXPECT_NEAR(hi2, 2 * hi1, 1e-3);
        EXPECT_NEAR(lo2, 2 * lo1, 1e-3);
    }
}

TEST(OnsetSettings, FileReadWriteAndErrors)
{
    const std::string path = std::string(PB_BINARY_DIR) + "/test-settings.txt";
    auto read = [&](const std::string &text, pbpipe::OnsetSettings &s, std::string &err) {
        std::ofstream(path) << text;
        return pbpipe::read_settings(path, s, err);
    };
    pbpipe::OnsetSettings s;
    std::string err;
    ASSERT_TRUE(read("# tuned\n\nrise_db 3.5   # dB\nchannels separate\nhop_ms 1.5\nhop_ms 2\n", s, err))
        << err;
    EXPECT_EQ(s.stage.rise_db, 3.5);
    EXPECT_FALSE(s.det.mix);
    EXPECT_EQ(s.det.hop_ms, 2);  // the later line wins
    EXPECT_EQ(s.stage.merge_ms, pbpipe::StageParams{}.merge_ms);

    // What write_settings writes reads back to the same settings.
    std::FILE *f = std::fopen(path.c_str(), "w");
    pbpipe::write_settings(f, s);
    std::fclose(f);
    pbpipe::OnsetSettings back;
    ASSERT_TRUE(pbpipe::read_settings(path, back, err)) << err;
    EXPECT_EQ(back.stage.rise_db, 3.5);
    EXPECT_FALSE(back.det.mix);
    EXPECT_EQ(back.det.thresh_hi, s.det.thresh_hi);
    EXPECT_EQ(back.stage.time_offset_ms, s.stage.time_offset_ms);

    struct Bad {
        const char *text, *message;
    } bad[] = {
        {"rise_db 2\nloudness 3\n", ":2: unknown key 'loudness'"},
        {"merge_ms -1\n", ":1: merge_ms: '-1' is not a number from 0 to 200"},
        {"hop_ms fast\n", ":1: hop_ms: 'fast' is not a number"},
        {"channels stereo\n", ":1: channels: 'stereo' is not mix or separate"},
        {"rise_db\n", ":1: expected 'key value', got 1 words"},
        {"thresh_lo 0.5\nthresh_hi 0.2\n", ": thresh_lo is above thresh_hi"},
    };
    for (auto &b : bad) {
        pbpipe::OnsetSettings t;
        EXPECT_FALSE(read(b.text, t, err)) << b.text;
        EXPECT_NE(err.find(path + b.message), std::string::npos) << err;
    }
    pbpipe::OnsetSettings t;
    EXPECT_FALSE(pbpipe::read_settings(path + ".missing", t, err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

TEST(TemplateStore, LearnsMatchesAndKeepsTheFileFormat)
{
    auto onset = [](std::vector<std::vector<float>> spectra) {
        OnsetReport r;
        r.spectra = std::move(spectra);
        return r;
    };
    pbpipe::TemplateStore store(2, 3);
    EXPECT_EQ(store.match(onset({{1, 2, 3}, {4, 5, 6}})), 0);  // nothing stored: group 0
    store.learn(2);
    store.train(onset({{3, 0, 0}, {0, 0, 4}}));  // length 5: scaled to 100
    store.train(onset({{6, 0, 0}, {0, 0, 8}}));
    store.train(onset({{0, 1, 0}, {0, 0, 0}}));  // a second group
    EXPECT_EQ(store.groups(), 2);
    EXPECT_EQ(store.match(onset({{5, 0, 0}, {0, 0, 5}})), 0);
    EXPECT_EQ(store.match(onset({{0, 9, 0}, {0, 1, 0}})), 1);

    const std::string path = std::string(PB_BINARY_DIR) + "/test-templates.txt";
    std::string err;
    ASSERT_TRUE(store.write(path, err)) << err;
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, " 60.00   0.00   0.00 \n  0.00   0.00  80.00 \n"
                   "  0.00 100.00   0.00 \n  0.00   0.00   0.00 \n");

    // Read back as a stream of numbers; for one input of 3 filters the
    // same file is four groups, for 3 inputs one group and one surplus.
    pbpipe::TemplateStore one(1, 3), three(3, 3);
    int dropped = -1;
    ASSERT_TRUE(one.read(path, dropped));
    EXPECT_EQ(one.groups(), 4);
    EXPECT_EQ(dropped, 0);
    ASSERT_TRUE(three.read(path, dropped));
    EXPECT_EQ(three.groups(), 1);
    EXPECT_EQ(dropped, 1);
    EXPECT_FALSE(three.read(path + ".missing", dropped));
    EXPECT_EQ(three.groups(), 1);  // a failed read keeps the store
}

}  // namespace
