/* counter: a control plug-in.  Each bang sends the count and adds one;
 * "every MS" bangs itself every MS milliseconds of logical time (0 stops);
 * "reset" starts again from 0.
 *
 *   create c counter         send c            send c every 10
 *
 * Build (installed runtime):
 *   cc -std=c11 -O2 -fPIC -shared -fvisibility=hidden $(pkg-config --cflags patchbay) \
 *      counter.c -o libcounter.so $(pkg-config --libs patchbay)
 */
#include <patchbay/plugin_api.h>

typedef struct counter {
    t_object x_obj;
    t_float x_count;    /* what the next bang sends */
    double x_period;    /* ms between self-bangs; 0: none */
    t_clock *x_clock;   /* made with the object, freed with it */
} t_counter;

static t_class *counter_class;

static void counter_bang(t_counter *x)
{
    outlet_float(x->x_obj.ob_outlet, x->x_count);
    x->x_count += 1;
}

/* The clock fires between blocks, on the runtime's thread. */
static void counter_tick(t_counter *x)
{
    counter_bang(x);
    if (x->x_period > 0)
        clock_delay(x->x_clock, x->x_period);
}

static void counter_every(t_counter *x, t_floatarg ms)
{
    x->x_period = ms > 0 ? ms : 0;
    if (x->x_period > 0)
        clock_delay(x->x_clock, x->x_period);
    else
        clock_unset(x->x_clock);
}

static void counter_reset(t_counter *x)
{
    x->x_count = 0;
}

static void *counter_new(void)
{
    t_counter *x = (t_counter *)pd_new(counter_class);
    x->x_clock = clock_new(x, PB_METHOD(counter_tick));
    outlet_new(&x->x_obj, &s_float);
    return x;
}

static void counter_free(t_counter *x)
{
    clock_free(x->x_clock);
}

PB_SETUP(counter)
{
    counter_class = class_new(gensym("counter"), PB_NEWMETHOD(counter_new),
                              PB_METHOD(counter_free), sizeof(t_counter), CLASS_DEFAULT,
                              A_NULL);
    class_addbang(counter_class, PB_METHOD(counter_bang));
    class_addmethod(counter_class, PB_METHOD(counter_every), gensym("every"), A_FLOAT, A_NULL);
    class_addmethod(counter_class, PB_METHOD(counter_reset), gensym("reset"), A_NULL);
}
