// controls.cpp: the control messages of dudi~ and its status print.  Each
// method only clamps and stores; the analysis and the report read the
// values at their next frame or report.
#include "dudi.h"

namespace {

// A NaN takes the lower bound, as it does for attack-frames: stored, a NaN
// decay would make every mask NaN for good (no power exceeds it again).
float clamp01(float f)
{
    if (!(f >= 0))
        return 0;
    if (f > 1)
        return 1;
    return f;
}

}  // namespace

void dudi_store_resize(dudi_object *x, int ntemplates)
{
    x->templates = (dudi_template *)resizebytes(
        x->templates, DUDI_TEMPLATE_BYTES * (size_t)x->ntemplates,
        DUDI_TEMPLATE_BYTES * (size_t)ntemplates);
    x->ntemplates = ntemplates;
}

void dudi_thresh(dudi_object *x, t_floatarg lo, t_floatarg hi)
{
    if (lo > hi)
        post("dudi: warning: low threshold greater than hi threshold");
    x->lothresh = !(lo > 0) ? 0.0001f : lo;
    x->hithresh = !(hi > 0) ? 0.0001f : hi;
}

void dudi_mask(dudi_object *x, t_floatarg period, t_floatarg decay)
{
    int p = dudi_toint(period);
    x->maskperiod = p < 0 ? 0 : p;
    x->maskdecay = clamp01(decay);
}

void dudi_debounce(dudi_object *x, t_floatarg f)
{
    x->debouncedecay = clamp01(f);
}

void dudi_minvel(dudi_object *x, t_floatarg f)
{
    x->minvel = !(f >= 0) ? 0 : f;
}

void dudi_debug(dudi_object *x, t_floatarg f) { x->debug = f != 0; }
void dudi_spew(dudi_object *x, t_floatarg f) { x->spew = f != 0; }
void dudi_useloudness(dudi_object *x, t_floatarg f) { x->useloudness = f != 0; }

void dudi_attackframes(dudi_object *x, t_floatarg f)
{
    // NaN takes the lower bound too: the reference slot must stay 1 to 8
    // frames back.
    if (!(f >= 1))
        x->attackframes = 1;
    else if (f > 8)
        x->attackframes = 8;
    else
        x->attackframes = dudi_toint(f);
}

void dudi_learn(dudi_object *x, t_floatarg f)
{
    int n = dudi_toint(f);
    if (n < 0)
        n = 0;
    if (n > 0)
        dudi_store_resize(x, 0);
    x->learn = n;
    x->learncount = 0;
}

void dudi_forget(dudi_object *x)
{
    int n = x->ntemplates - x->ninputs;
    dudi_store_resize(x, n < 0 ? 0 : n);
    x->learncount = 0;
}

void dudi_print(dudi_object *x, t_floatarg detail)
{
    post("thresh %f %f", x->lothresh, x->hithresh);
    post("mask %d %f", x->maskperiod, x->maskdecay);
    post("attack-frames %d", x->attackframes);
    post("debounce %f", x->debouncedecay);
    post("minvel %f", x->minvel);
    post("spew %d", x->spew);
    post("useloudness %d", x->useloudness);
    post("number of templates %d", x->ntemplates);
    if (x->learn)
        post("learn mode");
    if (detail != 0) {
        for (int i = 0; i < x->ninputs; i++) {
            if (x->ninputs != 1)
                post("input %d:", i + 1);
            const dudi_input *in = &x->inputs[i];
            for (int j = 0; j < x->nfilters; j++)
                post("pow %f mask %f before %f count %d", in->power[j],
                     in->mask[x->attackindex][j], in->before[j],
                     in->countup[j]);
        }
        post("filter details (frequencies are in units of %.2f-Hz. bins):",
             x->sr / (float)x->npoints);
        for (int j = 0; j < x->nfilters; j++) {
            const dudi_filter *f = &x->filterbank->filters[j];
            post("%2d  cf %.2f  bw %.2f  nhops %d hop %d skip %d npoints %d",
                 j, f->centerfreq, f->bandwidth, f->nhops, f->hop, f->skip,
                 f->npoints);
        }
    }
    if (x->debug)
        post("debug mode");
}
