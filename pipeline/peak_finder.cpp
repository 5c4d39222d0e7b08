/*
 * Turns frames of samples, or ready-made spectra, into lists of peaks by way of a pique object in
 * a private runtime. find() pads and transforms a frame, then passes the bins to find_bins(),
 * which fills the two arrays and sends the request; the outlet hook set in the constructor
 * collects the answers in found_. Both return a reference to that one list, so the next call
 * overwrites it.
 */
#include "peak_finder.hpp"

#include <fftw3.h>

#include <algorithm>
#include <mutex>

namespace pbpipe {

namespace {
// FFTW's planner is not thread-safe; execution of a made plan is.
std::mutex fftw_planner;
}  // namespace

PeakFinder::PeakFinder(const PeakSettings &s, int sr, std::vector<ConsoleLine> &console)
    : s_(s), rt_({.sample_rate = float(sr), .block_size = 64}), console_(console)
{
    for (const std::string &dir : s.plugin_path) rt_.add_plugin_dir(dir);
    rt_.add_plugin_dir(s.plugin_dir);
    rt_.set_console([this](pb::ConsoleLevel lvl, std::string_view text, const void *) {
        // Only an ordinary post is dropped; an error starting with the same word is still counted
        // and kept.
        if (text.rfind("pique ", 0) == 0 && lvl == pb::ConsoleLevel::post) return;  // banner
        if (lvl == pb::ConsoleLevel::error) errors_++;
        console_.push_back({lvl == pb::ConsoleLevel::error, std::string(text)});
    });
    auto args = pb::atoms(float(s.max));
    pique_ = rt_.create("pique", args);
    // Without pique nothing below is made: ok() stays false, both find methods return an empty
    // list, and the destructor finds plan_ null.
    if (!pique_) return;
    if (s.errthresh_set) rt_.send(pique_, 0, "errthresh", pb::atoms(float(s.errthresh)));
    rt_.set_outlet_hook([this](t_object *from, int, t_symbol *, int n, const t_atom *a) {
        // Messages of fewer than five atoms are ignored, and an atom that is not a float reads as
        // 0.
        if (from != pique_ || n < 5) return;
        auto f = [&](int i) { return a[i].a_type == A_FLOAT ? a[i].a_w.w_float : 0.0f; };
        found_.push_back({f(0), f(1), f(2), f(3), f(4)});
    });
    // Arrays belong to the runtime, so the names need not differ between finders.
    const char *re_name = "patchbay-peaks-re", *im_name = "patchbay-peaks-im";
    const std::size_t N = std::size_t(s.npoints);
    re_ = rt_.array_create(re_name, s.npoints);
    im_ = rt_.array_create(im_name, s.npoints);
    frame_ = fftwf_alloc_real(N);
    bins_ = fftwf_alloc_complex(N / 2 + 1);
    {
        std::lock_guard lock(fftw_planner);
        plan_ = fftwf_plan_dft_r2c_1d(int(N), frame_, static_cast<fftwf_complex *>(bins_),
                                      FFTW_ESTIMATE);
    }
    request_ = pb::atoms(float(N), re_name, im_name, float(s.max));
}

PeakFinder::~PeakFinder()
{
    if (plan_) {
        std::lock_guard lock(fftw_planner);
        fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    }
    fftwf_free(bins_);
    fftwf_free(frame_);
}

const std::vector<Peak> &PeakFinder::find(const float *frame, std::size_t available)
{
    const std::size_t N = std::size_t(s_.npoints);
    found_.clear();
    if (!ok()) return found_;
    // With npoints 2048 and 500 samples available, 500 are copied and 1548 zeros follow, clearing
    // what the previous frame left.
    const std::size_t take = std::min(N, available);
    std::copy_n(frame, take, frame_);
    std::fill(frame_ + take, frame_ + N, 0.0f);
    fftwf_execute(static_cast<fftwf_plan>(plan_));
    return find_bins(reinterpret_cast<const float *>(bins_));
}

const std::vector<Peak> &PeakFinder::find_bins(const float *bins)
{
    found_.clear();
    if (!ok()) return found_;
    const std::size_t N = std::size_t(s_.npoints);
    // Bins above N / 2 stay as the arrays were made, zero: nothing else
    // writes to them.
    for (std::size_t k = 0; k <= N / 2; k++) {
        re_[k] = bins[2 * k];
        im_[k] = bins[2 * k + 1];
    }
    // The outlet hook appends to found_ while this call runs, so the arrays must be filled before
    // it and the list is complete after it.
    rt_.send_list(pique_, 0, request_);
    return found_;
}

std::vector<std::size_t> frame_starts(std::size_t n, std::size_t npoints, std::size_t hop)
{
    std::vector<std::size_t> starts;
    // For n = 5000, npoints = 2048 and hop = 1024 the starts are 0, 1024 and 2048, since a frame
    // at 3072 would end at 5120. hop must be at least 1 for the loop to advance.
    for (std::size_t s = 0; s + npoints <= n; s += hop) starts.push_back(s);
    if (starts.empty()) starts.push_back(0);  // a short sound: one padded frame
    return starts;
}

}  // namespace pbpipe
