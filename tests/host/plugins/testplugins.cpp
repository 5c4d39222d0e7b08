// Small plug-ins for the runtime's own tests and golden scripts, built from
// this one file into several libraries (PBT_KIND_<kind> picks which):
//   msg      class "pbt_msg": echoes messages, posts, arms a clock, leaks
//   gain     class "pbt_gain~": out = in0 * gain + in1; sums named arrays
//   count    class "pbt_count": counts how often its setup ran
//   noentry  a library without a setup entry
//   wrong    a setup that registers a class of another name
//   oldabi   built against another version of the interface
//   nomark   without the interface mark
//   cxxentry a setup entry with C++ linkage
//   multi    library "pbt_multi" with classes pbt_multi_a and pbt_multi_b
#if PBT_KIND_oldabi || PBT_KIND_nomark
#define PB_NO_ABI_MARK 1
#endif
#include "host/plugin_api.h"

#if PBT_KIND_msg
// Echoes what reaches its left inlet out of its left outlet; "delay MS" (or
// a float to the right inlet) arms a clock that sends the logical time it
// fired at out of the right outlet.
struct pbt_msg_object {
    t_object x_obj;
    t_clock *x_clock;   // fires pbt_msg_tick
    t_outlet *x_right;  // the clock's outlet
};
static t_class *pbt_msg_class;

static void pbt_msg_tick(pbt_msg_object *x)
{
    outlet_float(x->x_right, (t_float)clock_getsystime());
}
static void pbt_msg_bang(pbt_msg_object *x) { outlet_bang(x->x_obj.ob_outlet); }
static void pbt_msg_float(pbt_msg_object *x, t_floatarg f)
{
    outlet_float(x->x_obj.ob_outlet, f);
}
static void pbt_msg_list(pbt_msg_object *x, t_symbol *, int argc, t_atom *argv)
{
    outlet_list(x->x_obj.ob_outlet, &s_list, argc, argv);
}
static void pbt_msg_symbol(pbt_msg_object *x, t_symbol *s)
{
    outlet_symbol(x->x_obj.ob_outlet, s);
}
static void pbt_msg_tag(pbt_msg_object *x, t_symbol *sel, int argc, t_atom *argv)
{
    outlet_anything(x->x_obj.ob_outlet, sel, argc, argv);
}
static void pbt_msg_delay(pbt_msg_object *x, t_floatarg ms) { clock_delay(x->x_clock, ms); }
static void pbt_msg_stop(pbt_msg_object *x) { clock_unset(x->x_clock); }
static void pbt_msg_say(pbt_msg_object *, t_symbol *s, t_floatarg f)
{
    post("%s %g\nsecond line\n", s->s_name, f);
}
static void pbt_msg_complain(pbt_msg_object *x) { pd_error(x, "pbt_msg: complaint"); }
// Takes a block and never gives it back, for the leak checks.
static void pbt_msg_hoard(pbt_msg_object *, t_floatarg n) { (void)getbytes((size_t)n); }
static void *pbt_msg_new(t_symbol *, int argc, t_atom *argv)
{
    pbt_msg_object *x = (pbt_msg_object *)pd_new(pbt_msg_class);
    outlet_new(&x->x_obj, &s_list);
    x->x_right = outlet_new(&x->x_obj, &s_float);
    x->x_clock = clock_new(x, PB_METHOD(pbt_msg_tick));
    inlet_new(&x->x_obj, &x->x_obj, &s_float, gensym("delay"));
    if (argc > 0)
        post("pbt_msg: %d creation argument(s), first %g", argc,
             atom_getfloatarg(0, argc, argv));
    return x;
}
static void pbt_msg_free(pbt_msg_object *x) { clock_free(x->x_clock); }

extern "C" PB_EXPORT void pbt_msg_setup(void)
{
    pbt_msg_class = class_new(gensym("pbt_msg"), PB_NEWMETHOD(pbt_msg_new),
                              PB_METHOD(pbt_msg_free), sizeof(pbt_msg_object),
                              CLASS_DEFAULT, A_GIMME, A_NULL);
    class_addbang(pbt_msg_class, PB_METHOD(pbt_msg_bang));
    class_addfloat(pbt_msg_class, PB_METHOD(pbt_msg_float));
    class_addlist(pbt_msg_class, PB_METHOD(pbt_msg_list));
    class_addmethod(pbt_msg_class, PB_METHOD(pbt_msg_hoard), gensym("hoard"), A_FLOAT,
                    A_NULL);
    class_addmethod(pbt_msg_class, PB_METHOD(pbt_msg_symbol), &s_symbol, A_SYMBOL, A_NULL);
    class_addmethod(pbt_msg_class, PB_METHOD(pbt_msg_tag), gensym("tag"), A_GIMME, A_NULL);
    class_addmethod(pbt_msg_class, PB_METHOD(pbt_msg_delay), gensym("delay"), A_FLOAT,
                    A_NULL);
    class_addmethod(pbt_msg_class, PB_METHOD(pbt_msg_stop), gensym("stop"), A_NULL);
    class_addmethod(pbt_msg_class, PB_METHOD(pbt_msg_say), gensym("say"), A_SYMBOL,
                    A_DEFFLOAT, A_NULL);
    class_addmethod(pbt_msg_class, PB_METHOD(pbt_msg_complain), gensym("complain"),
                    A_NULL);
    post("pbt_msg: loaded");
}
#endif

#if PBT_KIND_gain
// out = in0 * gain + in1; "read NAME" sends the sum of a named array.
struct pbt_gain_object {
    t_object x_obj;
    t_float x_in;    // held value of the first inlet
    t_float x_gain;  // factor on the first inlet
};
static t_class *pbt_gain_class;

static t_int *pbt_gain_perform(t_int *w)
{
    pbt_gain_object *x = (pbt_gain_object *)w[1];
    t_sample *in0 = (t_sample *)w[2], *in1 = (t_sample *)w[3];
    t_sample *out = (t_sample *)w[4];
    int n = (int)w[5];
    t_float g = x->x_gain;
    for (int i = 0; i < n; i++) out[i] = in0[i] * g + in1[i];
    return w + 6;
}
static void pbt_gain_dsp(pbt_gain_object *x, t_signal **sp)
{
    dsp_add(pbt_gain_perform, 5, x, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec,
            (t_int)sp[0]->s_n);
}
static void pbt_gain_set(pbt_gain_object *x, t_floatarg g) { x->x_gain = g; }
static void pbt_gain_read(pbt_gain_object *x, t_symbol *name)
{
    t_garray *a = (t_garray *)pd_findbyclass(name, garray_class);
    int n;
    t_word *vec;
    if (!a || !garray_getfloatwords(a, &n, &vec)) {
        error("pbt_gain~: %s: no such array", name->s_name);
        return;
    }
    t_float sum = 0;
    for (int i = 0; i < n; i++) sum += vec[i].w_float;
    outlet_float(x->x_obj.ob_outlet, sum);
}
static void *pbt_gain_new(t_floatarg g)
{
    pbt_gain_object *x = (pbt_gain_object *)pd_new(pbt_gain_class);
    x->x_gain = g;
    inlet_new(&x->x_obj, &x->x_obj, &s_signal, &s_signal);
    outlet_new(&x->x_obj, &s_float);
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

extern "C" PB_EXPORT void pbt_gain_tilde_setup(void)
{
    pbt_gain_class = class_new(gensym("pbt_gain~"), PB_NEWMETHOD(pbt_gain_new), 0,
                               sizeof(pbt_gain_object), CLASS_DEFAULT, A_DEFFLOAT,
                               A_NULL);
    CLASS_MAINSIGNALIN(pbt_gain_class, pbt_gain_object, x_in);
    class_addmethod(pbt_gain_class, PB_METHOD(pbt_gain_dsp), gensym("dsp"), A_CANT,
                    A_NULL);
    class_addmethod(pbt_gain_class, PB_METHOD(pbt_gain_set), gensym("set"), A_FLOAT,
                    A_NULL);
    class_addmethod(pbt_gain_class, PB_METHOD(pbt_gain_read), gensym("read"), A_SYMBOL,
                    A_NULL);
}
#endif

#if PBT_KIND_count
// How often the setup ran in this process, readable by the test.
static int pbt_count_setups;
struct pbt_count_object {
    t_object x_obj;
};
static t_class *pbt_count_class;
static void *pbt_count_new(void) { return pd_new(pbt_count_class); }
extern "C" PB_EXPORT int pbt_count_setup_calls(void) { return pbt_count_setups; }
extern "C" PB_EXPORT void pbt_count_setup(void)
{
    pbt_count_setups++;
    pbt_count_class = class_new(gensym("pbt_count"), PB_NEWMETHOD(pbt_count_new), 0,
                                sizeof(pbt_count_object), CLASS_DEFAULT, A_NULL);
}
#endif

#if PBT_KIND_noentry
extern "C" PB_EXPORT int pbt_noentry_something(void) { return 1; }
#endif

#if PBT_KIND_oldabi
extern "C" PB_EXPORT const unsigned int pb_plugin_abi = 0;
extern "C" PB_EXPORT void pbt_oldabi_setup(void) {}
#endif

#if PBT_KIND_nomark
extern "C" PB_EXPORT void pbt_nomark_setup(void) {}
#endif

#if PBT_KIND_cxxentry
PB_EXPORT void pbt_cxxentry_setup(void) {}
#endif

#if PBT_KIND_multi
// Two classes in one library: each answers a bang with its letter.
struct pbt_multi_object {
    t_object x_obj;
    t_symbol *x_letter;
};
static t_class *pbt_multi_a_class, *pbt_multi_b_class;
static void pbt_multi_bang(pbt_multi_object *x) { outlet_symbol(x->x_obj.ob_outlet, x->x_letter); }
static void *pbt_multi_new(t_class *c, const char *letter)
{
    auto *x = static_cast<pbt_multi_object *>(pd_new(c));
    x->x_letter = gensym(letter);
    outlet_new(&x->x_obj, &s_symbol);
    return x;
}
static void *pbt_multi_a_new(void) { return pbt_multi_new(pbt_multi_a_class, "a"); }
static void *pbt_multi_b_new(void) { return pbt_multi_new(pbt_multi_b_class, "b"); }
PB_SETUP(pbt_multi)
{
    pbt_multi_a_class = class_new(gensym("pbt_multi_a"), PB_NEWMETHOD(pbt_multi_a_new), 0,
                                  sizeof(pbt_multi_object), CLASS_DEFAULT, A_NULL);
    class_addbang(pbt_multi_a_class, PB_METHOD(pbt_multi_bang));
    pbt_multi_b_class = class_new(gensym("pbt_multi_b"), PB_NEWMETHOD(pbt_multi_b_new), 0,
                                  sizeof(pbt_multi_object), CLASS_DEFAULT, A_NULL);
    class_addbang(pbt_multi_b_class, PB_METHOD(pbt_multi_bang));
}
#endif

#if PBT_KIND_wrong
struct pbt_wrong_object {
    t_object x_obj;
};
static t_class *pbt_wrong_class;
static void *pbt_wrong_new(void) { return pd_new(pbt_wrong_class); }
extern "C" PB_EXPORT void pbt_wrong_setup(void)
{
    pbt_wrong_class = class_new(gensym("pbt_other"), PB_NEWMETHOD(pbt_wrong_new), 0,
                                sizeof(pbt_wrong_object), CLASS_DEFAULT, A_NULL);
}
#endif
