// powers_rows.cpp: the one-buffer power engine of dudi~ for processors with
// AVX2.
//
// Every application of a filter is a pair of sums (re, im) over the kernel
// positions in order; the lanes of a vector only ever hold independent
// sums, so each lane sees exactly the scalar sequence of products and
// additions.  Two kinds of vector groups share the work:
//
//   row groups      eight consecutive applications of a filter with many
//                   applications.  For each distinct hop h the frame is
//                   copied once into rows by phase, row r holding samples
//                   r, r + h, r + 2h, ... so that the samples of eight
//                   consecutive applications at one kernel position are
//                   eight neighbours in one row: one load forms the vector,
//                   and the kernel value is broadcast.
//   broadcast groups  four applications of the filters with few
//                   applications (the long low ones), lanes (re, im) pair
//                   by pair: every lane reads the same sample at a step, so
//                   the sample is broadcast and the kernels come laid out
//                   step by step, zero where an application has not begun
//                   or has ended.  A zero product leaves a sum as it was
//                   (up to the sign of a zero, which its square loses) as
//                   long as the sample is finite; a frame holding an
//                   infinity or NaN goes to the four-lane engine instead.
//
// The schedule is compiled once per bank: the tap offsets of every row
// filter, the broadcast kernels, and stretches in which broadcast groups
// and row groups advance step for step together, so that enough
// independent sums are in flight to hide the adder's latency.  A row
// filter's power gains each of its runs' applications' re^2 + im^2 in
// order, one a step of the stretch after the run's end (the serial
// additions then wait on nothing); a broadcast filter's is summed at the
// end, over its applications in order, eight filters to a vector.
//
// An object whose frames follow each other by a hop that a row filter's
// application hop divides (d = frame hop / its hop) computes only that
// filter's last d applications of a frame: the others read the samples of
// the frame before's applications d on, with the same kernel, so their
// re^2 + im^2 are the ones it kept (dudi_rows_frames).  The power still
// adds every application in order, the ones taken over first.
#include "powers_rows.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

size_t align64(size_t n) { return (n + 63) & ~(size_t)63; }
int round8(int n) { return (n + 7) & ~7; }

bool is_row_filter(const dudi_filter *f)
{
    return f->npoints > 0 && f->nhops >= row_min_hops;
}

// One broadcast lane: an application of a filter with few of them.
struct job {
    int filter, app, start, length;
};

// Hands out the pieces of the plan's block in order.
struct carver {
    char *block;
    size_t at;
    template <typename T>
    T *take(size_t n)
    {
        T *p = (T *)(block + at);
        at += align64(sizeof(T) * n);
        return p;
    }
};

// The row runs of the row filters: filter j's applications from from[j]
// on (from null: all of them), its groups in as few runs as fit, of even
// sizes.  Returns the scratch lanes they take.
int make_runs(const dudi_filter *filters, int nfilters, const int *lay_of,
              const int *ebase, const int *from, std::vector<rows_chunk> &runs)
{
    int nslots = 0;
    for (int j = 0; j < nfilters; j++) {
        const dudi_filter *f = &filters[j];
        if (lay_of[j] < 0)
            continue;
        const int a0 = from ? from[j] : 0;
        const int ngroups = (f->nhops - a0 + 7) / 8;
        const int nruns = (ngroups + row_chunk - 1) / row_chunk;
        for (int n = 0, g = 0; n < nruns; n++) {
            rows_chunk ch;
            ch.layout = lay_of[j];
            ch.ngroups = (ngroups - g) / (nruns - n);
            ch.length = f->npoints;
            ch.col = a0 + 8 * g;
            ch.kernel = f->kernel;
            ch.skip = f->skip;
            ch.out = nslots;
            ch.filter = j;
            ch.nhops = f->nhops;
            ch.keep = ebase[j] + ch.col;
            nslots += 8 * ch.ngroups;
            g += ch.ngroups;
            runs.push_back(ch);
        }
    }
    return nslots;
}

// Stretches: the broadcast pieces and the row runs each in order, paired
// step for step.
std::vector<rows_seg> make_segs(const rows_piece *pieces, size_t npieces,
                                const std::vector<rows_chunk> &runs)
{
    std::vector<rows_seg> segs;
    size_t pi = 0, c = 0;
    int pos = npieces ? pieces[0].pos : 0, tap = 0;
    while (pi < npieces || c < runs.size()) {
        const int pleft = pi < npieces ? pieces[pi].end - pos : 0;
        const int cleft = c < runs.size() ? runs[c].length - tap : 0;
        const int k = pleft && cleft ? (pleft < cleft ? pleft : cleft)
                                     : (pleft ? pleft : cleft);
        rows_seg sg = {};
        sg.pass = -1;
        sg.chunk = -1;
        if (pleft) {
            const rows_piece &pc = pieces[pi];
            sg.pass = pc.pass;
            sg.pos = pos;
            sg.nb = pc.nb;
            std::memcpy(sg.bg, pc.bg, sizeof sg.bg);
            sg.kern = pc.kern + (size_t)(pos - pc.pos) * 8 * (size_t)pc.nb;
            pos += k;
            if (pos == pc.end && ++pi < npieces)
                pos = pieces[pi].pos;
        }
        if (cleft) {
            sg.chunk = (int)c;
            sg.tap = tap;
            tap += k;
            if (tap == runs[c].length) {
                c++;
                tap = 0;
            }
        }
        sg.steps = k;
        segs.push_back(sg);
    }
    return segs;
}

// Bytes a schedule of these runs and stretches takes in a block.
size_t sched_bytes(const std::vector<rows_chunk> &runs, const std::vector<rows_seg> &segs,
                   size_t nlayouts)
{
    return align64(sizeof(rows_chunk) * runs.size()) + align64(sizeof(rows_seg) * segs.size()) +
           align64(sizeof(int) * nlayouts);
}

// Carves a schedule's arrays and fills them.
void sched_fill(carver &cv, rows_sched &sc, const std::vector<rows_chunk> &runs,
                const std::vector<rows_seg> &segs, const rows_layout *lay, int nlayouts)
{
    sc.nchunks = (int)runs.size();
    sc.nsegs = (int)segs.size();
    sc.chunks = cv.take<rows_chunk>(runs.size());
    sc.segs = cv.take<rows_seg>(segs.size());
    sc.lo = cv.take<int>((size_t)nlayouts);
    // The first sample a layout's runs read: the earliest first sample of
    // their first applications.
    for (int k = 0; k < nlayouts; k++) {
        int first = -1;
        for (const rows_chunk &ch : runs)
            if (ch.layout == k) {
                const int p = ch.skip + ch.col * lay[k].hop;
                first = first < 0 || p < first ? p : first;
            }
        sc.lo[k] = first > 0 ? first / lay[k].hop : 0;
    }
    if (!runs.empty())
        std::memcpy(sc.chunks, runs.data(), sizeof(rows_chunk) * runs.size());
    if (!segs.empty())
        std::memcpy(sc.segs, segs.data(), sizeof(rows_seg) * segs.size());
}

// Moves the starts and ends of one pass's groups out to where a row run
// starts or ends anyway (the kernels zero over the added steps), where the
// pass has no gap: the stretches are then cut only where the row runs
// are, fewer of them, each paying its fixed cost once, for a few more
// broadcast steps.  Returns whether any span grew (its lanes then start
// or end inside it: finite frames only).
constexpr int align_max = 64;
bool align_spans(bcast_pass &ps, const std::vector<rows_chunk> &runs)
{
    int lo = 1 << 30, hi = 0;
    std::vector<std::pair<int, int>> spans;
    for (int q = 0; q < bcast_chunk; q++)
        if (ps.first[q] < ps.last[q]) {
            lo = ps.first[q] < lo ? ps.first[q] : lo;
            hi = ps.last[q] > hi ? ps.last[q] : hi;
            spans.push_back({ps.first[q], ps.last[q]});
        }
    if (spans.empty())
        return false;
    // A gap (the groups come in order of their first sample): the steps
    // would not follow the positions one for one.
    int reach = spans[0].second;
    for (size_t i = 1; i < spans.size(); i++) {
        if (spans[i].first > reach)
            return false;
        reach = spans[i].second > reach ? spans[i].second : reach;
    }
    // Where the row runs start and end, as positions of the pass.
    std::vector<int> cut = {lo, hi};
    for (int at = lo; const rows_chunk &ch : runs) {
        at += ch.length;
        if (at < hi)
            cut.push_back(at);
    }
    bool grew = false;
    for (int q = 0; q < bcast_chunk; q++) {
        if (ps.first[q] >= ps.last[q])
            continue;
        int first = lo, last = hi;
        for (int c : cut) {
            first = c <= ps.first[q] && c > first ? c : first;
            last = c >= ps.last[q] && c < last ? c : last;
        }
        // Not by more steps than a stretch costs.
        first = ps.first[q] - first <= align_max ? first : ps.first[q];
        last = last - ps.last[q] <= align_max ? last : ps.last[q];
        grew = grew || first != ps.first[q] || last != ps.last[q];
        ps.first[q] = first;
        ps.last[q] = last;
    }
    return grew;
}

}  // namespace

struct dudi_rows *dudi_rows_new(const dudi_filter *filters, int nfilters,
                                int npoints, void *(*alloc)(size_t))
{
#ifndef DUDI_ROWS_ENGINE
    (void)filters; (void)nfilters; (void)npoints; (void)alloc;
    return nullptr;
#else
    // Row layouts, one per distinct hop: the columns a frame reads from
    // its base column at any phase, for every lane a row group reads, and
    // the columns it lays out (those holding one of its samples, in blocks
    // of eight).
    std::vector<rows_layout> lay;
    std::vector<int> lay_of((size_t)nfilters, -1), ebase((size_t)nfilters, -1);
    size_t nenergy = 0;
    for (int j = 0; j < nfilters; j++) {
        const dudi_filter *f = &filters[j];
        if (!is_row_filter(f))
            continue;
        ebase[(size_t)j] = (int)nenergy;
        nenergy += (size_t)round8(f->nhops) + 8;
        size_t k = 0;
        while (k < lay.size() && lay[k].hop != f->hop)
            k++;
        if (k == lay.size()) {
            const int h = f->hop;
            lay.push_back({h, round8(h), (npoints + h - 2) / h + 9, 0, 0, 0, 0, 0,
                           (npoints - 1) / h, (npoints - 1) % h, npoints / h,
                           npoints % h});
        }
        lay_of[(size_t)j] = (int)k;
        // The lanes of its groups: up to round8(nhops) from application 0,
        // or up to nhops + 7 from a later one (an object's runs after the
        // applications it takes over).
        const int lanes = round8(f->nhops) > f->nhops + 7 ? round8(f->nhops) : f->nhops + 7;
        const int need = (f->hop + f->skip + f->npoints - 2) / f->hop + lanes;
        lay[k].ncols = need > lay[k].ncols ? need : lay[k].ncols;
    }
    // Room for a frame's columns to move along three times their number
    // before the held ones go back to the start of the store (moving them
    // costs about what laying them out does), unless the stores would
    // pass what an object keeps per input: then none, and every frame is
    // laid out whole.
    size_t wide = 0;
    for (const rows_layout &l : lay)
        wide += (size_t)l.hop * 4 * (size_t)l.ncols;
    size_t nrowfloats = 0, nwhole = 0, ngrid = 0, padded = 0;
    int front = 0;
    for (rows_layout &l : lay) {
        l.width = wide <= rows_frames_max ? 4 * l.ncols : l.ncols;
        l.off = nrowfloats;
        nrowfloats += (size_t)l.hop * (size_t)l.width;
        l.whole = nwhole;
        nwhole += (size_t)l.hop * (size_t)l.ncols;
        l.grid = ngrid;
        ngrid += (size_t)l.hop + (size_t)npoints;
        l.grid_whole = ngrid;
        ngrid += (size_t)l.hop + (size_t)npoints;
        front = round8(l.hop - 1) > front ? round8(l.hop - 1) : front;
        // The last block read: up to eight columns past the last one that
        // holds a sample, eight rows.
        const size_t reach = ((size_t)(npoints + l.hop - 2) / (size_t)l.hop + 8) *
                                 (size_t)l.hop + 8;
        padded = reach > padded ? reach : padded;
    }
    if (padded < (size_t)npoints)
        padded = (size_t)npoints;
    padded = (padded + (size_t)front + 7) & ~(size_t)7;

    std::vector<rows_chunk> runs;
    const int nslots = make_runs(filters, nfilters, lay_of.data(), ebase.data(), nullptr, runs);

    // Broadcast lanes in order of their first sample (ties in filter
    // order), four to a group, bcast_chunk groups to a pass.
    std::vector<job> jobs;
    for (int j = 0; j < nfilters; j++) {
        const dudi_filter *f = &filters[j];
        if (is_row_filter(f) || !f->npoints)
            continue;
        for (int a = 0; a < f->nhops; a++) {
            job jb = {j, a, f->skip + a * f->hop, f->npoints};
            size_t p = jobs.size();
            jobs.push_back(jb);
            while (p > 0 && jobs[p - 1].start > jb.start) {
                jobs[p] = jobs[p - 1];
                p--;
            }
            jobs[p] = jb;
        }
    }
    const int ngroups = (int)(jobs.size() + 3) / 4;
    const int npasses = (ngroups + bcast_chunk - 1) / bcast_chunk;
    std::vector<bcast_pass> passes((size_t)npasses);
    int finite_only = 0;
    for (int g = 0; g < ngroups; g++) {
        int lo = npoints, hi = 0;
        for (size_t q = 4 * (size_t)g; q < 4 * (size_t)g + 4 && q < jobs.size(); q++) {
            lo = jobs[q].start < lo ? jobs[q].start : lo;
            hi = jobs[q].start + jobs[q].length > hi ? jobs[q].start + jobs[q].length : hi;
        }
        for (size_t q = 4 * (size_t)g; q < 4 * (size_t)g + 4 && q < jobs.size(); q++)
            if (jobs[q].start != lo || jobs[q].start + jobs[q].length != hi)
                finite_only = 1;
        bcast_pass &ps = passes[(size_t)(g / bcast_chunk)];
        ps.first[g % bcast_chunk] = lo;
        ps.last[g % bcast_chunk] = hi;
    }
    for (int p = 0; p < npasses; p++) {
        passes[(size_t)p].job = p * bcast_chunk * 4;
        // Groups a short last pass lacks: an empty span.
        for (int q = ngroups - p * bcast_chunk; q < bcast_chunk; q++)
            passes[(size_t)p].first[q] = passes[(size_t)p].last[q] = 0;
    }
    const size_t njobs = (size_t)npasses * bcast_chunk * 4;
    if (npasses == 1)
        finite_only |= align_spans(passes[0], runs);

    // Broadcast pieces: stretches of a pass over which the same groups are
    // active, in order; the kernels laid out piece by piece.
    std::vector<rows_piece> pieces;
    size_t nkern = 0;
    for (int p = 0; p < npasses; p++) {
        const bcast_pass &ps = passes[(size_t)p];
        std::vector<int> cut;
        for (int q = 0; q < bcast_chunk; q++)
            if (ps.first[q] < ps.last[q]) {
                cut.push_back(ps.first[q]);
                cut.push_back(ps.last[q]);
            }
        for (size_t a = 1; a < cut.size(); a++)
            for (size_t b = a; b > 0 && cut[b - 1] > cut[b]; b--)
                std::swap(cut[b - 1], cut[b]);
        for (size_t c = 0; c + 1 < cut.size(); c++) {
            if (cut[c] == cut[c + 1])
                continue;
            rows_piece pc = {p, cut[c], cut[c + 1], 0, {}, nkern};
            for (int q = 0; q < bcast_chunk; q++)
                if (ps.first[q] <= cut[c] && cut[c] < ps.last[q])
                    pc.bg[pc.nb++] = q;
            if (!pc.nb)
                continue;
            nkern += (size_t)(pc.end - pc.pos) * 8 * (size_t)pc.nb;
            pieces.push_back(pc);
        }
    }

    const std::vector<rows_seg> segs = make_segs(pieces.data(), pieces.size(), runs);

    const int width = round8(nfilters);
    int bhops = 0;
    for (int j = 0; j < nfilters; j++)
        if (filters[j].npoints && !is_row_filter(&filters[j]) && filters[j].nhops > bhops)
            bhops = filters[j].nhops;

    // One block: the record, then its arrays.
    size_t bytes = align64(sizeof(dudi_rows));
    bytes += align64(sizeof(rows_layout) * lay.size());
    bytes += sched_bytes(runs, segs, lay.size());
    bytes += align64(sizeof(bcast_pass) * passes.size());
    bytes += align64(sizeof(rows_piece) * pieces.size());
    bytes += align64(sizeof(dudi_filter) * (size_t)nfilters);
    bytes += 2 * align64(sizeof(int) * (size_t)nfilters);
    bytes += align64(sizeof(float) * nenergy);
    bytes += align64(sizeof(int) * njobs);
    bytes += align64(sizeof(int) * ngrid);
    bytes += align64(sizeof(float) * nkern);
    bytes += align64(sizeof(float) * padded);
    bytes += align64(sizeof(float) * nwhole);
    bytes += 2 * align64(sizeof(float) * (size_t)nslots);
    bytes += align64(sizeof(float) * 8 * bcast_chunk * passes.size());
    bytes += align64(sizeof(float) * (size_t)width * (size_t)bhops);
    bytes += align64(sizeof(float) * (size_t)width);

    carver cv = {(char *)alloc(bytes), 0};  // zero-filled
    dudi_rows *r = cv.take<dudi_rows>(1);
    r->bytes = bytes;
    r->npoints = npoints;
    r->nlayouts = (int)lay.size();
    r->nfilters = nfilters;
    r->finite_only = finite_only;
    r->width = width;
    r->npieces = (int)pieces.size();
    r->nslots = nslots;
    r->layouts = cv.take<rows_layout>(lay.size());
    sched_fill(cv, r->whole, runs, segs, lay.data(), (int)lay.size());
    r->passes = cv.take<bcast_pass>(passes.size());
    r->pieces = cv.take<rows_piece>(pieces.size());
    r->filters = cv.take<dudi_filter>((size_t)nfilters);
    r->lay_of = cv.take<int>((size_t)nfilters);
    r->ebase = cv.take<int>((size_t)nfilters);
    r->nenergy = nenergy;
    r->energy = cv.take<float>(nenergy);
    r->jobs = cv.take<int>(njobs);
    r->grid = cv.take<int>(ngrid);
    r->nrowfloats = wide <= rows_frames_max ? nrowfloats : 0;
    for (const rows_layout &l : lay)
        r->tail = (size_t)l.ncols + 16 > r->tail ? (size_t)l.ncols + 16 : r->tail;
    r->front = front;
    r->kern = cv.take<float>(nkern);
    r->xpad = cv.take<float>(padded);
    r->rows = cv.take<float>(nwhole);
    r->re = cv.take<float>((size_t)nslots);
    r->im = cv.take<float>((size_t)nslots);
    r->bacc = cv.take<float>(8 * bcast_chunk * passes.size());
    r->esum = cv.take<float>((size_t)width * (size_t)bhops);
    r->psum = cv.take<float>((size_t)width);
    r->bhops = bhops;
    if (!lay.empty())
        std::memcpy(r->layouts, lay.data(), sizeof(rows_layout) * lay.size());
    if (!passes.empty())
        std::memcpy(r->passes, passes.data(), sizeof(bcast_pass) * passes.size());
    if (!pieces.empty())
        std::memcpy(r->pieces, pieces.data(), sizeof(rows_piece) * pieces.size());
    if (nfilters) {
        std::memcpy(r->filters, filters, sizeof(dudi_filter) * (size_t)nfilters);
        std::memcpy(r->lay_of, lay_of.data(), sizeof(int) * (size_t)nfilters);
        std::memcpy(r->ebase, ebase.data(), sizeof(int) * (size_t)nfilters);
    }
    for (const rows_layout &l : lay)
        for (int t = 0; t < l.hop + npoints; t++) {
            r->grid[l.grid + (size_t)t] = (t % l.hop) * l.width + t / l.hop;
            r->grid[l.grid_whole + (size_t)t] = (t % l.hop) * l.ncols + t / l.hop;
        }

    // Lanes: where each application's re^2 + im^2 goes; lanes past the
    // last application stay unused (-1, zero kernels).
    for (size_t q = 0; q < njobs; q++)
        r->jobs[q] = q < jobs.size() ? jobs[q].app * width + jobs[q].filter : -1;
    // Kernels, piece by piece: at each step, the active groups' lanes.
    for (const rows_piece &pc : pieces) {
        for (int b = 0; b < pc.nb; b++) {
            const size_t g = (size_t)pc.pass * bcast_chunk + (size_t)pc.bg[b];
            for (int lane = 0; lane < 4; lane++) {
                const size_t q = 4 * g + (size_t)lane;
                if (q >= jobs.size())
                    continue;
                const job &jb = jobs[q];
                const float *k = filters[jb.filter].kernel;
                for (int p = pc.pos; p < pc.end; p++) {
                    const int i = p - jb.start;
                    if (i < 0 || i >= jb.length)
                        continue;
                    float *dst = r->kern + pc.kern +
                                 ((size_t)(p - pc.pos) * (size_t)pc.nb + (size_t)b) * 8;
                    dst[2 * lane] = k[2 * i];
                    dst[2 * lane + 1] = k[2 * i + 1];
                }
            }
        }
    }
    return r;
#endif
}

void dudi_rows_free(struct dudi_rows *r, void (*release)(void *, size_t))
{
    if (r)
        release(r, r->bytes);
}

struct dudi_rows_frames *dudi_rows_frames_new(const struct dudi_rows *r, int hop,
                                              int ninputs, void *(*alloc)(size_t))
{
#ifdef DUDI_ROWS_ENGINE
    if (!r || !r->nlayouts || hop < 1 || ninputs < 1)
        return nullptr;
    // Layouts are worth keeping only where frames overlap by three
    // quarters or more (measured: at half, as at the defaults, moving the
    // frames' columns along the stores and their room in the cache cost
    // what the columns not laid out again save), and not for windows whose
    // stores would take megabytes per input.
    const int keep_rows = hop <= r->npoints / 4 && r->nrowfloats;
    // The row filters whose application hop divides the frame hop, with
    // applications left to take over.
    std::vector<rows_take> takes;
    std::vector<int> from((size_t)r->nfilters, 0);
    for (int j = 0; j < r->nfilters; j++) {
        const dudi_filter *f = &r->filters[j];
        if (r->lay_of[j] < 0 || hop % f->hop || hop / f->hop >= f->nhops)
            continue;
        const int d = hop / f->hop;
        takes.push_back({j, d, f->nhops - d, r->ebase[j]});
        from[(size_t)j] = f->nhops - d;
    }
    if (!keep_rows && takes.empty())
        return nullptr;
    std::vector<rows_chunk> runs;
    make_runs(r->filters, r->nfilters, r->lay_of, r->ebase, from.data(), runs);
    const std::vector<rows_seg> segs = make_segs(r->pieces, (size_t)r->npieces, runs);

    const size_t nplaces = (size_t)ninputs * (size_t)r->nlayouts;
    const size_t nstore = keep_rows ? (size_t)ninputs * r->nrowfloats + r->tail : 0;
    size_t bytes = align64(sizeof(dudi_rows_frames));
    bytes += align64(sizeof(rows_step) * (size_t)r->nlayouts);
    bytes += align64(sizeof(int) * (size_t)ninputs);
    bytes += align64(sizeof(rows_place) * nplaces);
    bytes += align64(sizeof(float) * nstore);
    bytes += align64(sizeof(rows_take) * takes.size());
    bytes += sched_bytes(runs, segs, (size_t)r->nlayouts);
    bytes += align64(sizeof(float) * (size_t)ninputs * r->nenergy);
    carver cv = {(char *)alloc(bytes), 0};  // zero-filled
    dudi_rows_frames *f = cv.take<dudi_rows_frames>(1);
    f->bytes = bytes;
    f->ninputs = ninputs;
    f->nlayouts = r->nlayouts;
    f->keep_rows = keep_rows;
    f->ntakes = (int)takes.size();
    f->steps = cv.take<rows_step>((size_t)r->nlayouts);
    for (int k = 0; k < r->nlayouts; k++) {
        f->steps[k].cols = hop / r->layouts[k].hop;
        f->steps[k].phase = hop % r->layouts[k].hop;
    }
    f->live = cv.take<int>((size_t)ninputs);
    f->places = cv.take<rows_place>(nplaces);
    f->stores = keep_rows ? cv.take<float>(nstore) : nullptr;
    f->takes = cv.take<rows_take>(takes.size());
    if (!takes.empty())
        std::memcpy(f->takes, takes.data(), sizeof(rows_take) * takes.size());
    sched_fill(cv, f->fresh, runs, segs, r->layouts, r->nlayouts);
    f->energies = cv.take<float>((size_t)ninputs * r->nenergy);
    return f;
#else
    (void)r; (void)hop; (void)ninputs; (void)alloc;
    return nullptr;
#endif
}
