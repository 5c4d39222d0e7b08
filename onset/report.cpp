// report.cpp: the attack report of dudi~.  Runs from the clock the perform
// routine arms, or from "bang"; never inside the signal pass.  Its working
// arrays live on this stack frame; the only heap activity is the growth of
// the template store when a learning group starts.
#include "dudi.h"

namespace {

// Folds a normalised example into the store (learn mode).  Returns 0 when
// the example came too soon after the last accepted one and the report is
// to be dropped.
int learn_example(dudi_object *x, float s[][DUDI_MAXFILTERS])
{
    const int ninputs = x->ninputs, nfilters = x->nfilters;
    if (x->ntemplates && clock_gettimesince(x->attack_time) <= 200)
        return 0;

    float q = 0.0f;
    for (int i = 0; i < ninputs; i++)
        for (int j = 0; j < nfilters; j++)
            q += s[i][j] * s[i][j];
    if ((double)q < 1e-15)
        q = (float)1e-15;
    const float fac = qrsqrt(q) * 100.0f;

    int learncount = x->learncount;
    if (learncount && x->ntemplates < ninputs) {
        // No group to average into (a read emptied the store mid-group):
        // start one with this example instead.
        post("dudi_tick bug");
        learncount = 0;
    }
    if (!learncount) {
        dudi_store_resize(x, x->ntemplates + ninputs);
        dudi_template *t = x->templates + (x->ntemplates - ninputs);
        for (int i = 0; i < ninputs; i++)
            for (int j = 0; j < nfilters; j++)
                t[i].values[j] = fac * s[i][j];
    } else {
        dudi_template *t = x->templates + (x->ntemplates - ninputs);
        const float n = (float)learncount;
        for (int i = 0; i < ninputs; i++)
            for (int j = 0; j < nfilters; j++)
                t[i].values[j] =
                    (n * t[i].values[j] + fac * s[i][j]) / (n + 1.0f);
    }
    learncount++;
    x->learncount = learncount == x->learn ? 0 : learncount;
    return 1;
}

// The best-scoring template group for spectrum s, lowest number on ties.
int match(dudi_object *x, float s[][DUDI_MAXFILTERS])
{
    const int ninputs = x->ninputs, nfilters = x->nfilters;
    if (!x->ntemplates)
        return 0;
    const int ngroups = x->ntemplates / ninputs;
    float best = -1e30f;
    int number = -1;
    for (int g = 0; g < ngroups; g++) {
        const dudi_template *t = x->templates + (size_t)g * ninputs;
        float score = 0.0f;
        for (int i = 0; i < ninputs; i++)
            for (int j = 0; j < nfilters; j++) {
                float tv = t[i].values[j], sv = s[i][j];
                if (tv < 0 || sv < 0)
                    post("dudi_tick bug 2");
                score += tv * sv;
            }
        if (score > best) {
            best = score;
            number = g;
        }
    }
    if (number < 0)
        post("dudi_tick bug");
    return number;
}

}  // namespace

void dudi_tick(dudi_object *x)
{
    const int ninputs = x->ninputs, nfilters = x->nfilters;
    float s[DUDI_MAXINPUTS][DUDI_MAXFILTERS];
    float total = 0.0f, weighted = 0.0f;
    for (int i = 0; i < ninputs; i++)
        for (int j = 0; j < nfilters; j++) {
            float p = x->inputs[i].report_power[j];
            float v = 0.0f;
            if (p > 0)
                v = (float)(100.0 * (double)qrsqrt(qrsqrt(p)));
            s[i][j] = v;
            total += v;
            weighted += (float)j * v;
        }
    const float temperature = total > 0 ? weighted / total : 0.0f;
    const float vel = (float)((double)total * (0.5 / (double)ninputs));

    int number = -1;
    if (x->hit) {
        if (x->debouncevel > vel) {
            if (x->debug)
                post("bounce cancelled: vel %f debounce %f", vel,
                     x->debouncevel);
            return;
        }
        if (x->minvel > vel) {
            if (x->debug)
                post("low velocity cancelled: vel %f, minvel %f", vel,
                     x->minvel);
            return;
        }
        x->debouncevel = vel;
        if (x->learn && !learn_example(x, s))
            return;
        x->attack_time = clock_getsystime();
        number = match(x, s);
    }

    x->reported = 1;
    if (x->debug)
        post("dudi out: number %d, vel %f, temperature %f", number, vel,
             temperature);
    t_atom at[DUDI_MAXFILTERS];
    SETFLOAT(&at[0], (t_float)number);
    SETFLOAT(&at[1], vel);
    SETFLOAT(&at[2], temperature);
    outlet_list(x->attack_outlet, nullptr, 3, at);
    for (int i = ninputs - 1; i >= 0; i--) {
        for (int j = 0; j < nfilters; j++)
            SETFLOAT(&at[j], s[i][j]);
        outlet_list(x->inputs[i].outlet, nullptr, nfilters, at);
    }
}

void dudi_bang(dudi_object *x)
{
    x->hit = 0;
    for (int i = 0; i < x->ninputs; i++) {
        dudi_input *in = &x->inputs[i];
        for (int j = 0; j < x->nfilters; j++)
            in->report_power[j] = in->power[j];
    }
    dudi_tick(x);
}
