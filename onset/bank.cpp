// bank.cpp: the process-wide list of dudi~ filter banks.  Objects whose
// analysis parameters are equal share one bank; it is designed by the first
// of them and destroyed with the last.
#include "dudi.h"

dudi_filterbank *dudi_filterbank_list = nullptr;

namespace {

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
    for (dudi_filterbank *b = dudi_filterbank_list; b; b = b->next) {
        if (b->nfilters == nfilters && b->halftones == halftones &&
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
    b->plan = dudi_plan_new(b->filters, nfilters, bank_alloc);
    b->refcount = 1;
    return b;
}

void dudi_filterbank_release(dudi_filterbank *bank)
{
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
