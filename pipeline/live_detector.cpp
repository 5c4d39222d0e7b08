/*
 * Runs a detector on live audio and gathers its attack reports in records allocated beforehand.
 * go_live() installs an input feed for each input, an outlet hook and a console hook, which work
 * on this object's members. process() then points the feeds at the caller's buffers and advances
 * the runtime block by block; during those runs the outlet hook opens a record for an attack and
 * fills in the spectra that follow it. So go_live() must come before the first process().
 */
#include "live_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pbpipe {

LiveDetector::LiveDetector(const DetectorSettings &s, int sr, int nchannels,
                           std::vector<ConsoleLine> &console)
    : stream_(s, sr, nchannels, console), det_(stream_.detector()), sr_(sr), block_(s.block), reports_(max_reports)
{
}

void LiveDetector::go_live()
{
    pb::Runtime &rt = det_.rt();
    // The last outlet announces an attack; a lower one gives the spectrum of the input with the
    // same number.
    attack_outlet_ = rt.outlet_count(det_.obj()) - 1;
    const int nin = det_.ninputs();
    for (int i = 0; i < nin; i++)
        rt.feed(det_.obj(), i, [this, i](t_sample *out, int n) {
            const float *src = in_ ? in_[i] : nullptr;
            if (src) std::memcpy(out, src + offset_, sizeof(float) * std::size_t(n));
            else std::memset(out, 0, sizeof(float) * std::size_t(n));
        });
    rt.set_outlet_hook([this](t_object *from, int outlet, t_symbol *, int argc, const t_atom *argv) {
        if (from == det_.obj()) on_outlet(outlet, argc, argv);
    });
    rt.set_console([this](pb::ConsoleLevel lvl, std::string_view text, const void *) {
        static constexpr std::string_view cannot = ": couldn't create";
        if (text.size() >= cannot.size() && text.substr(text.size() - cannot.size()) == cannot)
            write_failed = true;
        if (LiveConsoleLine *l = console.slot()) {
            l->error = lvl == pb::ConsoleLevel::error;
            std::size_t n = std::min(text.size(), sizeof l->text - 1);
            std::memcpy(l->text, text.data(), n);
            l->text[n] = 0;
            console.push();
        }
    });
    rt.rebuild();
    // Counting starts from the runtime's clock, not from 0, so that frames_ and the report frames,
    // which are taken from that same clock, can be compared.
    frames_ = origin_ = std::int64_t(std::llround(rt.now_ms() * sr_ / 1000.0));
}

void LiveDetector::on_outlet(int outlet, int argc, const t_atom *argv)
{
    auto num = [&](int i) { return i < argc && argv[i].a_type == A_FLOAT ? argv[i].a_w.w_float : 0.0f; };
    if (outlet == attack_outlet_) {
        // With the records full, capturing_ turns false, so the spectra of the dropped attack
        // cannot overwrite those of the last one kept.
        capturing_ = nreports_ < max_reports;
        if (!capturing_) {
            dropped_++;
            return;
        }
        LiveReport &r = reports_[std::size_t(nreports_++)];
        r.frame = std::int64_t(std::llround(det_.rt().now_ms() * sr_ / 1000.0));
        r.templ = int(num(0));
        r.velocity = num(1);
        r.temperature = num(2);
        r.ninputs = std::min(det_.ninputs(), live_max_inputs);
        r.nfilters = 0;
    } else if (capturing_ && outlet >= 0 && outlet < live_max_inputs) {
        LiveReport &r = reports_[std::size_t(nreports_ - 1)];
        int nf = std::min(argc, live_max_filters);
        // The first spectrum fixes the row length for the record: with 40 filters, input 2 starts
        // at index 80.
        if (r.nfilters == 0) r.nfilters = nf;
        for (int i = 0; i < r.nfilters; i++) r.spectra[outlet * r.nfilters + i] = num(i);
    }
}

void LiveDetector::process(const float *const *in, int n)
{
    nreports_ = 0;
    capturing_ = false;
    in_ = in;
    pb::Runtime &rt = det_.rt();
    for (offset_ = 0; offset_ < n; offset_ += block_) rt.run_blocks(1);
    in_ = nullptr;
    frames_ += n;
}

void LiveDetector::send(t_symbol *sel, const float *args, int nargs)
{
    t_atom a[8];
    nargs = std::min(nargs, 8);
    for (int i = 0; i < nargs; i++) SETFLOAT(&a[i], args[i]);
    det_.rt().send(det_.obj(), 0, sel, std::span<const t_atom>(a, std::size_t(nargs)));
}

}  // namespace pbpipe
