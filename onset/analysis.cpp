// analysis.cpp: the signal side of dudi~ without the host: filter powers,
// masks, growth and the attack state machine, and the block intake that
// feeds them.  The perform routine (dudi.cpp) wraps dudi_intake and does
// the two things that need the host: the debug line and arming the clock.
#include "dudi.h"

#include <cstring>

float dudi_filter_power(const dudi_filter *f, const float *buffer)
{
    if (!f->npoints)
        return 0.0f;
    const float *k = f->kernel;
    float power = 0.0f;
    for (int a = 0; a < f->nhops; a++) {
        const float *b = buffer + f->skip + a * f->hop;
        float re = 0.0f, im = 0.0f;
        for (int i = 0; i < f->npoints; i++) {
            re += b[i] * k[2 * i];
            im += b[i] * k[2 * i + 1];
        }
        power += re * re + im * im;
    }
    return power;
}

void dudi_bank_powers(const dudi_filterbank *bank, int nfilters,
                      const float *buffer, float *power)
{
    for (int j = 0; j < nfilters; j++)
        power[j] = dudi_filter_power(&bank->filters[j], buffer);
}

int dudi_analyse_frame(dudi_object *x, float *growth_out)
{
    const int nfilters = x->nfilters;
    const int ninputs = x->ninputs;
    const int p = x->attackindex;
    const int s = p == DUDI_NMASK - 1 ? 0 : p + 1;
    int r = s - x->attackframes;
    if (r < 0)
        r += DUDI_NMASK;
    x->attackindex = s;

    const int willattack = x->willattack;
    const int maskperiod = x->maskperiod;
    const float maskdecay = x->maskdecay;
    const int useloudness = x->useloudness;
    const dudi_filter *filters = x->filterbank->filters;
    float growth = 0.0f;
    float power[DUDI_MAXFILTERS];

    for (int n = 0; n < ninputs; n++) {
        dudi_input *in = &x->inputs[n];
        dudi_bank_powers(x->filterbank, nfilters, in->buffer, power);
        for (int j = 0; j < nfilters; j++) {
            dudi_filter_state *h = &in->filters[j];
            float prev = h->mask[p];
            int count = h->countup;
            if (!filters[j].npoints) {
                h->countup = 0;
                h->mask[s] = 0.0f;
                h->power = 0.0f;
                continue;
            }
            float pw = power[j];
            if (!willattack)
                h->before = prev;
            float ref = h->mask[r];
            if (pw > ref) {
                if (useloudness) {
                    float q = (float)((double)pw / ((double)ref + 1e-15));
                    growth = growth + (dudi_qrsqrt(dudi_qrsqrt(q)) - 1.0f);
                } else {
                    growth = (float)((double)growth +
                                     ((double)pw / ((double)ref + 1e-15) -
                                      1.0));
                }
            }
            if (!willattack && count >= maskperiod)
                prev = prev * maskdecay;
            if (pw > prev) {
                prev = pw;
                h->countup = 1;
            } else {
                // Saturate rather than overflow on a signal that never
                // rises again.
                h->countup = count < INT_MAX ? count + 1 : count;
            }
            h->mask[s] = prev;
            h->power = pw;
        }
    }

    int bits = 0;
    if (!willattack) {
        if (growth > x->hithresh) {
            bits |= DUDI_FRAME_ATTACK;
            x->reported = 0;
            for (int n = 0; n < ninputs; n++)
                for (int j = 0; j < nfilters; j++) {
                    dudi_filter_state *h = &x->inputs[n].filters[j];
                    h->mask[s] = h->power;
                    h->countup = 0;
                }
            x->willattack = 1;
        }
    } else {
        if ((willattack > 4 || growth < x->lothresh) && !x->spew &&
            !x->reported) {
            for (int n = 0; n < ninputs; n++)
                for (int j = 0; j < nfilters; j++) {
                    dudi_filter_state *h = &x->inputs[n].filters[j];
                    h->report_power = h->mask[s];
                }
            x->hit = 1;
            bits |= DUDI_FRAME_REPORT;
        }
        if (growth < x->lothresh)
            x->willattack = 0;
        else if (willattack < INT_MAX)
            x->willattack = willattack + 1;
    }

    if (x->spew) {
        for (int n = 0; n < ninputs; n++)
            for (int j = 0; j < nfilters; j++) {
                dudi_filter_state *h = &x->inputs[n].filters[j];
                h->report_power = h->power;
            }
        x->hit = 0;
        bits |= DUDI_FRAME_REPORT;
    }

    x->debouncevel = x->debouncevel * x->debouncedecay;

    const int npoints = x->npoints, hop = x->hop;
    x->countdown = hop > npoints ? hop - npoints : 0;
    if (hop < npoints) {
        const size_t keep = (size_t)(npoints - hop);
        for (int n = 0; n < ninputs; n++) {
            float *b = x->inputs[n].buffer;
            std::memmove(b, b + hop, keep * sizeof(float));
        }
        x->infill = npoints - hop;
    } else {
        x->infill = 0;
    }
    *growth_out = growth;
    return bits;
}

void dudi_intake(dudi_object *x, int n,
                 void (*frame_done)(dudi_object *, int, float))
{
    if (x->countdown >= n) {
        x->countdown -= n;
        return;
    }
    int o = 0;
    if (x->countdown > 0) {
        o = x->countdown;
        n -= x->countdown;
        x->countdown = 0;
    }
    const int npoints = x->npoints;
    const int ninputs = x->ninputs;
    dudi_input *inputs = x->inputs;
    int infill = x->infill;
    while (n > 0) {
        int m = npoints - infill;
        if (n < m)
            m = n;
        for (int i = 0; i < ninputs; i++)
            std::memcpy(inputs[i].buffer + infill, inputs[i].signal + o,
                        (size_t)m * sizeof(float));
        infill += m;
        if (infill == npoints) {
            x->infill = infill;
            float growth;
            int bits = dudi_analyse_frame(x, &growth);
            if (frame_done)
                frame_done(x, bits, growth);
            infill = x->infill;
        }
        n -= m;
        o += m;
    }
    x->infill = infill;
}

struct dudi_plan *dudi_plan_new(const dudi_filter *, int,
                                void *(*)(size_t), void (*)(void *, size_t))
{
    return nullptr;
}

void dudi_plan_free(struct dudi_plan *, void (*)(void *, size_t)) {}
