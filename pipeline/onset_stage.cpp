#include "onset_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pbpipe {

namespace {

constexpr int nb = BandEnergy::nbands;
// Energies (mean squares, full scale 1) are counted from -90 dB: quieter
// than that is silence, whatever its rise.
constexpr double eps = 1e-9;
constexpr double gap_ms = 1;   // the reference span ends this long before the start
constexpr double block_ms = 50;  // noise floor: medians over blocks this long
constexpr std::size_t queue = 256;  // reports held at once
constexpr double late_s = 1;        // a report may come this long after its audio
constexpr std::size_t piece = 256;  // the channels are mixed and filtered this many samples at a time
static_assert(nb == 6, "add_frame takes the bands four and two at a time");

typedef float v4f __attribute__((vector_size(16)));
typedef float v2f __attribute__((vector_size(8)));
typedef double v2d __attribute__((vector_size(16)));

}  // namespace

OnsetStage::OnsetStage(const StageParams &p, int sr)
    : p_(p), bands_(sr), block_(1, 0), pending_(queue), out_(queue)
{
    dt_ = double(bands_.frame_samples()) / sr;
    auto frames = [&](double ms) { return std::max(1, int(std::lround(ms / 1000 / dt_))); };
    pre_from_ = frames(p.pre_ms + gap_ms);
    pre_to_ = frames(gap_ms);
    post_ = frames(p.post_ms);
    search_ = frames(p.search_ms);
    rise_avg_ = std::max(1, int(std::lround(p.rise_avg_ms / 1000 / dt_)));
    peak_by_ = p.peak_by_ms > 0 ? int(std::lround(p.peak_by_ms / 1000 / dt_)) : post_;
    flux_.assign(std::size_t(search_ + 4), 0.0);
    levels_.assign((flux_.size() + std::size_t(diff_)) * nb, 0.0);
    // The energy of noise over a band B Hz wide, measured over T seconds,
    // fluctuates by about 10 / sqrt(B T) dB: a narrow band must rise more.
    for (int b = 0; b < nb; b++)
        margin_[std::size_t(b)] = bands_.width_hz(b) > 0
                                      ? p.noise_margin * 10 / std::sqrt(bands_.width_hz(b) * p.post_ms / 1000)
                                      : std::numeric_limits<double>::infinity();  // a band this rate lacks
    // The reference span's frames count less the older they are: what was
    // loud a while ago has decayed by now (the previous stroke of a roll).
    pre_weight_.resize(std::size_t(pre_from_ + 1));
    for (int a = 0; a <= pre_from_; a++)
        pre_weight_[std::size_t(a)] = std::pow(10.0, -p.pre_decay_db_s * a * dt_ / 10);
    // Room for the spans a decision looks at, and for reports that come
    // up to late_s after the audio they belong to.
    std::int64_t need = search_ + pre_from_ + post_ + diff_ + 16 + frames(late_s * 1000);
    std::int64_t cap = 1;
    while (cap < 2 * need) cap *= 2;
    ring_.assign(std::size_t(cap * nb), 0.0f);
    avg_.assign(std::size_t(cap * nb), 0.0);
    if (p.decay_db_s > 0) {
        held_.ring.assign(std::size_t(cap * nb), 0.0f);
        held_.factor = float(std::pow(10.0, -p.decay_db_s * dt_ / 10));
    }
    if (p.alone_ms > 0) {
        alone_held_.ring.assign(std::size_t(cap * nb), 0.0f);
        alone_held_.factor = float(std::pow(10.0, -p.alone_decay_db_s * dt_ / 10));
    }
    held_margin_ = std::pow(10.0, -p.decay_margin_db / 10);
    mask_ = cap - 1;
    block_frames_ = frames(block_ms);
    block_ = BlockQuantile(block_frames_, std::min(int(p.floor_quantile * block_frames_), block_frames_ - 1));
    nblocks_ = std::max(1, int(std::lround(p.floor_s * 1000 / block_ms))) + 1;
    medians_.assign(std::size_t(nblocks_ * nb), 0.0f);
    floor_hist_blocks_ = int(std::ceil(late_s * 1000 / block_ms)) + int(std::ceil(p.search_ms / block_ms)) + 4;
    floor_hist_.assign(std::size_t(floor_hist_blocks_ * nb), 0.0f);
}

double OnsetStage::lookahead_s() const
{
    return double(std::min(post_, peak_by_) + rise_avg_ / 2 + 2) * dt_;
}

std::int64_t OnsetStage::grid_samples() const
{
    return std::int64_t(bands_.frame_samples()) * block_frames_;
}

std::int64_t OnsetStage::history_samples() const
{
    // The floor's memory and the filters' settling, then the spans a
    // decision looks back over.
    return (nblocks_ + 2) * grid_samples() +
           std::int64_t(search_ + pre_from_ + diff_ + 3) * bands_.frame_samples();
}

// The mean of m samples of nch channels from sample `at` on, into out;
// one channel is taken as it is.  Its mean, (0 + x) / 1, is x but where x
// is -0, which the band filters cannot tell from +0: their sums and
// products of a zero differ only in the zero's sign, and the energies
// square them.
const float *OnsetStage::mix(const float *const *ch, int nch, std::size_t at, int m, float *out)
{
    if (nch == 1) return ch[0] + at;
    const float scale = nch > 0 ? 1.0f / float(nch) : 0.0f;
    std::fill_n(out, m, 0.0f);
    for (int c = 0; c < nch; c++)
        for (int j = 0; j < m; j++) out[j] += ch[c][at + std::size_t(j)];
    for (int j = 0; j < m; j++) out[j] *= scale;
    return out;
}

void OnsetStage::audio(const float *const *ch, int nch, std::size_t n)
{
    float m[piece];
    BandEnergy::Energies e[piece];
    for (std::size_t i = 0; i < n; i += piece) {
        const int len = int(std::min(n - i, piece));
        const int frames = bands_.add(mix(ch, nch, i, len, m), len, e);
        for (int f = 0; f < frames; f++) add_frame(e[f]);
    }
    drain(false);
}

int OnsetStage::filter(const float *const *ch, int nch, std::size_t n, BandEnergy::Energies *e)
{
    float m[piece];
    int frames = 0;
    for (std::size_t i = 0; i < n; i += piece) {
        const int len = int(std::min(n - i, piece));
        frames += bands_.add(mix(ch, nch, i, len, m), len, e + frames);
    }
    return frames;
}

void OnsetStage::frames(const BandEnergy::Energies *e, int n)
{
    for (int f = 0; f < n; f++) add_frame(e[f]);
    drain(false);
}

void OnsetStage::add_frame(const std::array<float, nb> &e)
{
    float *slot = &ring_[std::size_t((nframes_ & mask_) * nb)];
    // The mean of this frame and the last two; bands 2-5, then 0-3 (2 and
    // 3 twice, alike), four at a time.
    auto mean3 = [&](std::size_t at) {
        v4f a, b, c;
        std::memcpy(&a, &e[at], sizeof a);
        std::memcpy(&b, &last_[0][at], sizeof b);
        std::memcpy(&c, &last_[1][at], sizeof c);
        const v4f mean = (a + b + c) / 3.0f;
        std::memcpy(slot + at, &mean, sizeof mean);
        return mean;
    };
    const v4f hi = mean3(2);
    const v4f lo = mean3(0);
    last_[1] = last_[0];
    last_[0] = e;
    // The block's lanes in two whole stores, as add() loads them (pieces
    // stored apart would keep each load waiting for all of them to land).
    alignas(16) float v[BlockQuantile::lanes];
    const v4f upper = {hi[2], hi[3], 0.0f, 0.0f};
    std::memcpy(v, &lo, sizeof lo);
    std::memcpy(v + 4, &upper, sizeof upper);
    block_.add(v);
    nframes_++;
    // The means around the frame whose last neighbour this is, summed as
    // mean_around() does (frames before the first add nothing).  The held
    // decay holds these means, the energies the rise compares, so that a
    // hit like the last one, later, rises above it by the decay since.
    if (const std::int64_t k = nframes_ - 1 - rise_avg_ / 2; k >= 0) {
        const int half = rise_avg_ / 2;
        const std::int64_t j0 = std::max<std::int64_t>(k - half, 0);
        double *out = &avg_[std::size_t((k & mask_) * nb)];
        // Frame by frame, every band's sum beside the others' (each in its
        // own order, as in mean_around()).
        auto pair = [](const float *f) {
            v2f two;
            std::memcpy(&two, f, sizeof two);
            return __builtin_convertvector(two, v2d);
        };
        v2d s01{}, s23{}, s45{};
        for (std::int64_t j = j0; j <= k + half; j++) {
            const float *f = &ring_[std::size_t((j & mask_) * nb)];
            s01 += pair(f), s23 += pair(f + 2), s45 += pair(f + 4);
        }
        const double count = half * 2 + 1;
        s01 /= count, s23 /= count, s45 /= count;
        std::memcpy(out, &s01, sizeof s01);
        std::memcpy(out + 2, &s23, sizeof s23);
        std::memcpy(out + 4, &s45, sizeof s45);
        if (!held_.ring.empty()) hold(held_, out, k);
        if (!alone_held_.ring.empty()) hold(alone_held_, out, k);
    }
    if (++in_block_ == block_frames_) end_block();
}

// A block is complete: its medians join the floor's memory.
void OnsetStage::end_block()
{
    const int at = blocks_done_ % nblocks_;
    blocks_done_++;
    const int held = std::min(blocks_done_, nblocks_);
    for (int b = 0; b < nb; b++) {
        medians_[std::size_t(b * nblocks_ + at)] = block_.value(b);
        float lo = medians_[std::size_t(b * nblocks_)];
        for (int k = 1; k < held; k++) lo = std::min(lo, medians_[std::size_t(b * nblocks_ + k)]);
        // The floor after this block, kept for the decisions about the
        // frames that follow it, however late they are taken.
        floor_hist_[std::size_t(((blocks_done_ - 1) % floor_hist_blocks_) * nb + b)] = lo;
    }
    block_.start();
    in_block_ = 0;
}

void OnsetStage::hold(Held &h, const double *means, std::int64_t k)
{
    // Per band, the larger of the mean and the maximum so far lowered by a
    // frame's factor: two bands at a time.
    float *to = &h.ring[std::size_t((k & mask_) * nb)];
    for (int b = 0; b < nb; b += 2) {
        v2f now;
        v2d mean;
        std::memcpy(&now, &h.now[std::size_t(b)], sizeof now);
        std::memcpy(&mean, means + b, sizeof mean);
        const v2d lowered = __builtin_convertvector(now * h.factor, v2d);
        now = __builtin_convertvector(mean < lowered ? lowered : mean, v2f);
        std::memcpy(&h.now[std::size_t(b)], &now, sizeof now);
        std::memcpy(to + b, &now, sizeof now);
    }
}

float OnsetStage::floor_before(int band, std::int64_t k) const
{
    // The floor as it stood after the last block that ended before frame
    // k, so that a decision does not depend on when it is taken.
    // The first block stands for the sound before it: a sound that starts
    // with noise has no rise out of the silence before the file.
    const std::int64_t blk = std::max<std::int64_t>(k / block_frames_ - 1, 0);
    const std::int64_t oldest = std::max<std::int64_t>(0, blocks_done_ - floor_hist_blocks_);
    const std::int64_t at = std::clamp<std::int64_t>(blk, oldest, blocks_done_ - 1);
    if (at < 0) return 0.0f;
    return floor_hist_[std::size_t((at % floor_hist_blocks_) * nb + band)];
}

void OnsetStage::span_max(std::int64_t from, std::int64_t to, const double *weight, double *out) const
{
    const int half = rise_avg_ / 2;
    if (from < to && from >= 0 && to - 1 + half < nframes_ && from - half > nframes_ - 1 - mask_) {
        // Every average is stored: the bands side by side, two at a time.
        v2d m[3] = {};
        for (std::int64_t k = from; k < to; k++) {
            const double *a = &avg_[std::size_t((k & mask_) * nb)];
            const double w = weight ? weight[to - k] : 1.0;
            for (int h = 0; h < 3; h++) {
                v2d x;
                std::memcpy(&x, a + 2 * h, sizeof x);
                if (weight) x *= w;
                m[h] = m[h] < x ? x : m[h];
            }
        }
        std::memcpy(out, m, sizeof m);
        return;
    }
    for (int b = 0; b < nb; b++) {
        double m = 0;
        for (std::int64_t k = from; k < to; k++)
            m = std::max(m, weight ? averaged(b, k) * weight[to - k] : averaged(b, k));
        out[b] = m;
    }
}

double OnsetStage::averaged(int band, std::int64_t k) const
{
    // Stored when all its frames are in and still held; else (at the ends)
    // computed now, as far as they exist.
    const int half = rise_avg_ / 2;
    if (k >= 0 && k + half < nframes_ && k - half > nframes_ - 1 - mask_)
        return avg_[std::size_t((k & mask_) * nb + band)];
    return mean_around(band, k);
}

double OnsetStage::mean_around(int band, std::int64_t k) const
{
    // The mean of rise_avg_ frames centred on k (as far as they exist).
    double sum = 0;
    for (std::int64_t j = k - rise_avg_ / 2; j <= k + rise_avg_ / 2; j++) sum += smoothed(band, j);
    return sum / (rise_avg_ / 2 * 2 + 1);
}

float OnsetStage::smoothed(int band, std::int64_t k) const
{
    if (k < 0 || k >= nframes_ || k <= nframes_ - 1 - mask_) return 0.0f;
    return ring_[std::size_t((k & mask_) * nb + band)];
}

void OnsetStage::report(OnsetReport &&r)
{
    if (pend_count_ == queue) {  // more reports than audio: decide the oldest now
        decide(pending_[pend_head_]);
        pend_head_ = (pend_head_ + 1) % queue;
        pend_count_--;
    }
    r.time -= origin_;
    if (keeping_) {  // reports come in order: one past the held onset's span releases it
        if (r.time >= kept_until_) release();
        else lend(r);
    }
    pending_[(pend_head_ + pend_count_) % queue] = std::move(r);
    pend_count_++;
    drain(false);
}

void OnsetStage::finish()
{
    finished_ = true;
    drain(true);
    release();
}

bool OnsetStage::ready(const OnsetReport &r) const
{
    const std::int64_t k1 = std::int64_t(std::floor(r.time / dt_)) + 1;
    // The audio decide() reads after the report: a hit's peak is taken up
    // to post_ms after its start (which is no later than the report) and
    // peak_by_ms after the report, whichever comes first, on averages that
    // reach half their span further; and the first block's floor.
    return nframes_ > k1 + std::min(post_, peak_by_) + rise_avg_ / 2 && blocks_done_ > 0;
}

void OnsetStage::drain(bool all)
{
    while (pend_count_ > 0 && (all || ready(pending_[pend_head_]))) {
        decide(pending_[pend_head_]);
        pend_head_ = (pend_head_ + 1) % queue;
        pend_count_--;
    }
}

void OnsetStage::decide(OnsetReport &r)
{
    // The frames to search: from search_ms before the report to its frame.
    std::int64_t k1 = std::int64_t(std::floor(r.time / dt_)) + 1;
    // A report in front of a hit (the detector fired at something just
    // before it) must not take the hit's rise for its own: the peak counts
    // only up to peak_by_ms after the report.
    const std::int64_t peak_by = k1 + peak_by_;
    std::int64_t k0 = std::max<std::int64_t>(diff_ + 1, std::int64_t(std::floor((r.time - p_.search_ms / 1000) / dt_)));
    k1 = std::min(k1, nframes_ - 1);
    k0 = std::max(k0, k1 + 1 - std::int64_t(flux_.size()));  // rounding: at most the room there is
    if (k1 < k0) {
        counts_.no_rise++;
        return;
    }
    double floor_level[nb];
    for (int b = 0; b < nb; b++) floor_level[b] = floor_before(b, k0) * std::pow(10.0, p_.floor_db / 10);
    // The rise of a hit starting at frame k: the peak of each band within
    // post_ms (and peak_by_ms of the report) against its recent maximum (older frames lowered by
    // pre_decay_db_s) and floor (and, with `held`, its held decaying
    // maximum), in dB, less the band's noise margin; the best band's.
    auto rise_at = [&](std::int64_t start, const Held *held_too) {
        // The averages are centred: the reference span keeps clear of the
        // start by half an average.
        const std::int64_t lead = pre_to_ + rise_avg_ / 2;
        double pre[nb], post[nb];
        span_max(std::max<std::int64_t>(0, start - pre_from_), start - lead, pre_weight_.data(), pre);
        span_max(start, std::min(start + post_, peak_by), nullptr, post);
        double rise = -1e300;
        for (int b = 0; b < nb; b++) {
            double held = 0;
            if (const std::int64_t k = start - lead; held_too && k >= 0 && k > nframes_ - 1 - mask_)
                held = held_too->ring[std::size_t((k & mask_) * nb + b)] * held_margin_;
            const double base = std::max({pre[b], floor_level[b], held});
            rise = std::max(rise, 10 * std::log10((post[b] + eps) / (base + eps)) - margin_[b]);
        }
        return rise;
    };
    // 1. Where the energies rise steeply: the sum over bands of the rise in
    // dB over diff_ frames, at every frame searched.  Each band's level
    // (in dB, counted from its floor) is taken once per frame, from diff_
    // frames before the first searched.
    const std::int64_t n = k1 - k0 + 1;
    double *level = levels_.data();
    for (std::int64_t k = k0 - diff_; k <= k1; k++, level += nb)
        for (int b = 0; b < nb; b++) level[b] = 10 * std::log10(double(smoothed(b, k)) + floor_level[b] + eps);
    level = levels_.data();
    for (std::int64_t i = 0; i < n; i++, level += nb) {
        double f = 0;
        for (int b = 0; b < nb; b++) f += std::max(0.0, level[diff_ * nb + b] - level[b]);
        flux_[std::size_t(i)] = f;
    }
    // 2. The start: the steepest rise, or with `starts` > 1 the one of the
    // steepest local peaks whose hit rises most.
    std::int64_t start = k0;
    double rise = -1e300, steepest = -1;
    for (std::int64_t i = 0; i < n; i++)
        if (flux_[std::size_t(i)] > steepest) {
            steepest = flux_[std::size_t(i)];
            start = k0 + i;
        }
    rise = rise_at(start, nullptr);
    if (p_.starts > 1) {
        for (std::int64_t i = 0; i < n; i++) {
            const double f = flux_[std::size_t(i)];
            const bool peak = (i == 0 || f >= flux_[std::size_t(i - 1)]) &&
                              (i + 1 == n || f > flux_[std::size_t(i + 1)]);
            if (!peak || f < steepest / p_.starts || k0 + i == start) continue;
            if (double r = rise_at(k0 + i, nullptr); r > rise) {
                rise = r;
                start = k0 + i;
            }
        }
    }
    if (rise < p_.rise_db) {
        counts_.no_rise++;
        return;
    }
    // A swell or rattle in a decay: it rises little above its recent
    // past, and not above what the earlier, louder sound would still be
    // if it had only decayed.
    if (!held_.ring.empty() && rise < p_.decay_rise_db && rise_at(start, &held_) < p_.rise_db) {
        counts_.decays++;
        return;
    }
    // 3. One onset per hit.
    const double t0 = double(start) * dt_ - p_.time_offset_ms / 1000;
    const double since = t0 - last_onset_;
    if (since < p_.merge_ms / 1000) {
        counts_.repeats++;
        return;
    }
    // After a hit that came alone, out of quiet, nothing else sounds: a
    // report rising little is that hit's own (a swell or rattle of its
    // decay, a clap's second burst) while it is close to it or does not
    // rise above what the hit would still be had it only decayed.  In a
    // groove hits come too close together for this to apply.
    if (alone_ && rise < p_.decay_rise_db) {
        if (since < p_.alone_merge_ms / 1000) {
            counts_.repeats++;
            return;
        }
        if (rise_at(start, &alone_held_) < p_.rise_db) {
            counts_.decays++;
            return;
        }
    }
    // 4. A re-trigger of the last hit: soon after it, with the shape of its
    // spectrum, rising little above what is sounding.
    if (((since < p_.retrigger_ms / 1000 && rise < p_.retrigger_rise_db) ||
         since < p_.swell_ms / 1000) &&
        likeness(r) >= p_.retrigger_likeness) {
        counts_.retriggers++;
        return;
    }
    // The sound's first onset is not known to be alone: it may be the
    // first of a groove.
    alone_ = p_.alone_ms > 0 && counts_.kept > 0 && since >= p_.alone_ms / 1000 && rise >= p_.alone_rise_db;
    last_onset_ = t0;
    counts_.kept++;
    r.time = origin_ + t0;
    // 5. The onset is held until the reports after it within spectra_ms of
    // its start have come: the strongest of them lends it its spectra.
    // The first report of a hit often fires on its first millisecond and
    // holds mostly what sounded before it; a later one holds the hit.
    release();
    kept_ = std::move(r);
    keeping_ = true;
    kept_until_ = double(start) * dt_ + std::min(p_.spectra_ms, p_.merge_ms) / 1000;
    set_reference(kept_);
    bool past = finished_ || kept_until_ <= reports_in_;  // (reports may come after finish())
    for (std::size_t i = 1; i < pend_count_ && !past; i++) {  // those already waiting behind it
        const OnsetReport &c = pending_[(pend_head_ + i) % queue];
        if (c.time >= kept_until_) past = true;
        else lend(c);
    }
    if (past) release();
}

void OnsetStage::lend(const OnsetReport &c)
{
    if (!(c.velocity > kept_.velocity)) return;
    kept_.templ = c.templ;
    kept_.velocity = c.velocity;
    kept_.temperature = c.temperature;
    kept_.spectra = c.spectra;  // the same shape: no allocation
    set_reference(kept_);
}

void OnsetStage::set_reference(const OnsetReport &r)
{
    ref_size_ = 0;
    for (auto &sp : r.spectra)
        for (float v : sp)
            if (ref_size_ < ref_.size()) ref_[ref_size_++] = v;
}

void OnsetStage::release()
{
    if (!keeping_) return;
    keeping_ = false;
    if (out_count_ == queue) {  // nobody is taking them: the oldest goes
        out_head_ = (out_head_ + 1) % queue;
        out_count_--;
    }
    out_[(out_head_ + out_count_) % queue] = std::move(kept_);
    out_count_++;
}

void OnsetStage::reports_until(double t)
{
    reports_in_ = std::max(reports_in_, t - origin_);
    if (keeping_ && kept_until_ <= reports_in_) release();
}

double OnsetStage::likeness(const OnsetReport &r) const
{
    double dot = 0, a = 0, b = 0;
    std::size_t i = 0;
    for (auto &sp : r.spectra)
        for (float v : sp) {
            if (i >= ref_size_) break;
            dot += double(v) * ref_[i];
            a += double(v) * v;
            b += double(ref_[i]) * ref_[i];
            i++;
        }
    return a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0.0;
}

bool OnsetStage::next(OnsetReport &out)
{
    if (out_count_ == 0) return false;
    out = std::move(out_[out_head_]);
    out_head_ = (out_head_ + 1) % queue;
    out_count_--;
    return true;
}

}  // namespace pbpipe
