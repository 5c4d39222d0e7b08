// bank.cpp: the process-wide list of dudi~ filter banks.  Objects of one
// patch whose analysis parameters are equal share one bank; it is designed
// by the first of them and destroyed with the last.  A bank holds the power
// loop's scratch sums, so it is never shared between patches: patches of
// different runtimes may run on different threads at once.  The list itself
// is kept under a lock (taken only when an object is made or deleted).
#include "dudi.h"

#include <mutex>

dudi_filterbank *dudi_filterbank_list = nullptr;

namespace {

std::mutex bank_lock;

void *bank_alloc(size_t n) { return getbytes(n); }
void bank_release(void *p, size_t n) { freebytes(p, n); }

void post_stop(int why, int designed)
{
    if (why == DUDI_DESIGN_NYQUIST)
        post("dudi~: only using %d filters (ran past Nyquist)", designed);
    else if (why == DUDI_DESIGN_SHORT)
        post("dudi~: only using %d filters (kernels got too short)", designed);
}

}  // namespace

dudi_filterbank *dudi_filterbank_obtain(int npoints, int nfilters,
                                        float halftones, float overlap,
                                        float firstbin, float minbandwidth)
{
    const t_canvas *patch = canvas_getcurrent();
    std::lock_guard<std::mutex> hold(bank_lock);
    for (dudi_filterbank *b = dudi_filterbank_list; b; b = b->next) {
        if (b->patch == patch && b->nfilters == nfilters && b->halftones == halftones &&
            b->firstbin == firstbin && b->overlap == overlap &&
            b->npoints == npoints && b->minbandwidth == minbandwidth) {
            b->refcount++;
            return b;
        }
    }
    dudi_filterbank *b = (dudi_filterbank *)getbytes(sizeof(dudi_filterbank));
    b->nfilters = nfilters;
    b->npoints = npoints;
    b->halftones = halftones;
    b->overlap = overlap;
    b->firstbin = firstbin;
    b->minbandwidth = minbandwidth;
    b->patch = patch;
    b->refcount = 0;
    b->next = dudi_filterbank_list;
    dudi_filterbank_list = b;
    b->filters = (dudi_filter *)getbytes(sizeof(dudi_filter) * (size_t)nfilters);

    int why;
    int designed = dudi_design_geometry(b->filters, nfilters, npoints, halftones,
                                        overlap, firstbin, minbandwidth, &why);
    for (int j = 0; j < designed; j++) {
        dudi_filter *f = &b->filters[j];
        f->kernel = (float *)getbytes(sizeof(float) * 2 * (size_t)f->npoints);
        dudi_design_kernel(f, npoints, f->kernel);
    }
    post_stop(why, designed);
    b->plan = dudi_plan_new(b->filters, nfilters, npoints, bank_alloc);
    b->refcount = 1;
    return b;
}

void dudi_filterbank_release(dudi_filterbank *bank)
{
    std::lock_guard<std::mutex> hold(bank_lock);
    if (--bank->refcount > 0)
        return;
    if (dudi_filterbank_list == bank)
        dudi_filterbank_list = bank->next;
    else {
        for (dudi_filterbank *b = dudi_filterbank_list; b; b = b->next)
            if (b->next == bank) {
                b->next = bank->next;
                break;
            }
    }
    dudi_plan_free(bank->plan, bank_release);
    for (int j = 0; j < bank->nfilters; j++) {
        dudi_filter *f = &bank->filters[j];
        if (f->kernel)
            freebytes(f->kernel, sizeof(float) * 2 * (size_t)f->npoints);
    }
    freebytes(bank->filters, sizeof(dudi_filter) * (size_t)bank->nfilters);
    freebytes(bank, sizeof(dudi_filterbank));
}
