// nudge~: class registration, constructor and chain build.
#include "nudge_tilde.h"

static t_class *nudge_tilde_class;

static void *nudge_tilde_new(t_floatarg amount)
{
    nudge_tilde_object *x = (nudge_tilde_object *)pd_new(nudge_tilde_class);
    x->shift = nudge_tilde_shift_from_float(amount);
    x->inletfloat = 0;
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

// The clamp and the routine are chosen here, once per chain; `shift` keeps
// its created value so a later chain with another block length clamps anew.
static void nudge_tilde_dsp(nudge_tilde_object *x, t_signal **sp)
{
    const int n = sp[0]->s_n;
    const int s = nudge_tilde_clamp(x->shift, n);
    t_sample *in = sp[0]->s_vec;
    t_sample *out = sp[1]->s_vec;
    if (s >= 0)
        dsp_add(nudge_tilde_perform_left, 4, (t_int)in, (t_int)out, (t_int)n,
                (t_int)s);
    else
        dsp_add(nudge_tilde_perform_right, 4, (t_int)(in + n),
                (t_int)(out + n), (t_int)n, (t_int)-s);
}

extern "C" PB_EXPORT void nudge_tilde_setup(void)
{
    nudge_tilde_class = class_new(gensym("nudge~"),
                                  PB_NEWMETHOD(nudge_tilde_new), nullptr,
                                  sizeof(nudge_tilde_object), CLASS_DEFAULT,
                                  A_DEFFLOAT, A_NULL);
    CLASS_MAINSIGNALIN(nudge_tilde_class, nudge_tilde_object, inletfloat);
    class_addmethod(nudge_tilde_class, nullfn, gensym("signal"), A_NULL);
    class_addmethod(nudge_tilde_class, (t_method)nudge_tilde_dsp,
                    gensym("dsp"), A_CANT, A_NULL);
}
