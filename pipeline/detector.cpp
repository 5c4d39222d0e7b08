/*
 * Hosts one dudi~ object in a runtime and turns its callbacks into plain data. Console text goes
 * through console(), which sorts it into a template count, failure flags or lines for the caller;
 * outlet messages go through report(), which builds the list of reports. send() depends on
 * console() as well, since it judges a message by the errors printed while it runs.
 */
#include "detector.hpp"

#include "detector_args.hpp"
#include "text.hpp"
#include "onset/dudi.h"

#include <cstdio>
#include <cstring>

namespace pbpipe {

Detector::Detector(const DetectorSettings &s, int sr, int nchannels,
                   std::vector<ConsoleLine> &console)
    : rt_({.sample_rate = float(sr), .block_size = s.block}), console_(console)
{
    for (const std::string &dir : s.plugin_path) rt_.add_plugin_dir(dir);
    rt_.add_plugin_dir(s.plugin_dir);
    // Installed before the object is created, so that what it prints while being made is caught
    // too.
    rt_.set_console([this](pb::ConsoleLevel lvl, std::string_view text, const void *) {
        this->console(lvl == pb::ConsoleLevel::error, std::string(text));
    });
    auto words = with_default_inputs(s.args, nchannels);
    std::string joined;
    for (auto &w : words) joined += w + " ";
    auto args = message_atoms(joined);
    obj_ = rt_.create("dudi~", args, ".");
    if (!obj_) return;
    ninputs_ = rt_.inlet_count(obj_);
    // The last outlet reports attacks; report() takes the outlets numbered below ninputs_ as one
    // spectrum per input.
    attack_outlet_ = rt_.outlet_count(obj_) - 1;
    rt_.set_outlet_hook([this](t_object *from, int outlet, t_symbol *, int argc,
                               const t_atom *argv) { report(from, outlet, argc, argv); });
}

bool Detector::send(const std::string &text)
{
    auto atoms = message_atoms(text);
    // Counting starts afresh for each message, so an earlier error does not make this one look
    // refused.
    errors_ = 0;
    if (atoms[0].a_type == A_SYMBOL)
        rt_.send(obj_, 0, atoms[0].a_w.w_symbol,
                 std::span<const t_atom>(atoms.data() + 1, atoms.size() - 1));
    else
        rt_.send_list(obj_, 0, atoms);
    return errors_ == 0;
}

void Detector::on_frame(std::function<void(float growth)> f)
{
    if (!obj_) return;
    on_frame_ = std::move(f);
    auto *x = reinterpret_cast<dudi_object *>(obj_);
    x->frame_hook_context = this;
    // Cleared first, so an empty f leaves no hook that would call an empty function.
    x->frame_hook = nullptr;
    if (on_frame_)
        x->frame_hook = [](void *self, float growth) { static_cast<Detector *>(self)->on_frame_(growth); };
}

void Detector::console(bool error, std::string text)
{
    // Counted before the returns below: a failed open adds no console line, yet send() still
    // returns false.
    if (error) errors_++;
    if (text.rfind("dudi version", 0) == 0) return;  // the banner
    int n;
    if (std::sscanf(text.c_str(), "dudi: read %d templates", &n) == 1) {
        templates_read = n;
        return;
    }
    if (std::sscanf(text.c_str(), "dudi: wrote %d templates", &n) == 1) return;
    auto ends = [&](const char *s) {
        std::size_t k = std::strlen(s);
        return text.size() >= k && text.compare(text.size() - k, k, s) == 0;
    };
    if (ends(": open failed")) {
        read_failed = true;
        return;
    }
    if (ends(": couldn't create")) {
        write_failed = true;
        return;
    }
    console_.push_back({error, std::move(text)});
}

void Detector::report(t_object *from, int outlet, int argc, const t_atom *argv)
{
    if (from != obj_) return;
    // An atom that is missing or not a float reads as 0.
    auto num = [&](int i) { return i < argc && argv[i].a_type == A_FLOAT ? argv[i].a_w.w_float : 0.0f; };
    if (outlet == attack_outlet_) {
        OnsetReport r;
        r.time = rt_.now_ms() / 1000.0;
        r.templ = int(num(0));
        r.velocity = num(1);
        r.temperature = num(2);
        r.spectra.resize(std::size_t(ninputs_));
        // The report is added before its spectra arrive: those that follow fill the newest report,
        // and a spectrum with no report to join is dropped.
        reports.push_back(std::move(r));
    } else if (outlet >= 0 && outlet < ninputs_ && !reports.empty()) {
        auto &sp = reports.back().spectra[std::size_t(outlet)];
        sp.resize(std::size_t(argc));
        for (int i = 0; i < argc; i++) sp[std::size_t(i)] = num(i);
    }
}

// Only the creation arguments shape this detector; the settings' messages are not sent, and its
// console lines are discarded with scratch.
DetectorSize detector_size(const DetectorSettings &s, int nchannels)
{
    std::vector<ConsoleLine> scratch;
    Detector det(s, 44100, nchannels, scratch);
    if (!det.ok()) return {};
    det.send("bang");  // reports the current frame: one spectrum per input
    if (det.reports.empty() || det.reports[0].spectra.empty()) return {};
    return {det.ninputs(), int(det.reports[0].spectra[0].size())};
}

}  // namespace pbpipe
