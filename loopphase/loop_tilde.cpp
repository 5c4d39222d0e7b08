// loop~: class registration, constructor, chain build and the two resets.
#include "loop_tilde.h"

static t_class *loop_tilde_class;

static void *loop_tilde_new(void)
{
    loop_tilde_object *x = (loop_tilde_object *)pd_new(loop_tilde_class);
    // inletfloat and resync stay as pd_new zero-filled them.
    x->state.phase = 0;
    x->state.invsize = 1;
    x->state.size = 1;
    inlet_new(&x->x_obj, &x->x_obj, &s_signal, &s_signal);
    outlet_new(&x->x_obj, &s_signal);
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

static void loop_tilde_dsp(loop_tilde_object *x, t_signal **sp)
{
    dsp_add(loop_tilde_perform, 6, (t_int)&x->state, (t_int)sp[0]->s_vec,
            (t_int)sp[1]->s_vec, (t_int)sp[2]->s_vec, (t_int)sp[3]->s_vec,
            (t_int)sp[0]->s_n);
}

// "set": the phase to continue from, taking effect at the next block.
// Values outside [0, 1] (and NaN) start the cycle from 0 instead.
static void loop_tilde_set(loop_tilde_object *x, t_floatarg value)
{
    if (!(value >= 0.0f && value <= 1.0f))
        value = 0.0f;
    x->state.phase = value;
    x->state.resync = 1;
}

static void loop_tilde_bang(loop_tilde_object *x)
{
    x->state.phase = 0;
    x->state.resync = 1;
}

extern "C" PB_EXPORT void loop_tilde_setup(void)
{
    loop_tilde_class = class_new(gensym("loop~"), PB_NEWMETHOD(loop_tilde_new),
                                 nullptr, sizeof(loop_tilde_object),
                                 CLASS_DEFAULT, A_NULL);
    CLASS_MAINSIGNALIN(loop_tilde_class, loop_tilde_object, inletfloat);
    class_addmethod(loop_tilde_class, nullfn, gensym("signal"), A_NULL);
    class_addmethod(loop_tilde_class, (t_method)loop_tilde_dsp, gensym("dsp"),
                    A_CANT, A_NULL);
    class_addmethod(loop_tilde_class, (t_method)loop_tilde_set, gensym("set"),
                    A_DEFFLOAT, A_NULL);
    class_addbang(loop_tilde_class, (t_method)loop_tilde_bang);
}
