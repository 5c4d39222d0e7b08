/* gain~: a signal plug-in.  Multiplies its input by a factor: the creation
 * argument at first, then each number sent to the right inlet.
 *
 *   create g gain~ 0.5       send g:1 2        (factor 2 from the next block)
 *
 * Build (installed runtime):
 *   cc -std=c11 -O2 -fPIC -shared -fvisibility=hidden $(pkg-config --cflags patchbay) \
 *      gain.c -o libgain_tilde.so $(pkg-config --libs patchbay)
 */
#include <patchbay/plugin_api.h>

typedef struct gain {
    t_object x_obj;  /* the header, always first */
    t_float x_in;    /* the left inlet's number while no signal is connected */
    t_float x_gain;  /* the factor */
} t_gain;

static t_class *gain_class;

/* Runs every block: w[1]..w[4] are the words dsp_add was given.  It only
 * reads and writes memory: no allocation, no message, no lock. */
static t_int *gain_perform(t_int *w)
{
    t_gain *x = (t_gain *)w[1];
    const t_sample *in = (const t_sample *)w[2];
    t_sample *out = (t_sample *)w[3];  /* may be the same memory as in */
    int n = (int)w[4];
    t_sample g = x->x_gain;
    for (int i = 0; i < n; i++)
        out[i] = in[i] * g;
    return w + 5;
}

/* Runs at each rebuild of the signal chain: inputs, then outputs. */
static void gain_dsp(t_gain *x, t_signal **sp)
{
    dsp_add(gain_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

static void gain_set(t_gain *x, t_floatarg g)
{
    x->x_gain = g;
}

static void *gain_new(t_floatarg g)
{
    t_gain *x = (t_gain *)pd_new(gain_class);
    x->x_gain = g;
    /* Numbers to the right inlet arrive as the message "gain". */
    inlet_new(&x->x_obj, &x->x_obj, &s_float, gensym("gain"));
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

PB_SETUP(gain_tilde)
{
    gain_class = class_new(gensym("gain~"), PB_NEWMETHOD(gain_new), 0, sizeof(t_gain),
                           CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
    CLASS_MAINSIGNALIN(gain_class, t_gain, x_in);
    class_addmethod(gain_class, PB_METHOD(gain_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(gain_class, PB_METHOD(gain_set), gensym("gain"), A_FLOAT, A_NULL);
}
