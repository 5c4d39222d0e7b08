// dudi.cpp: the dudi~ class: setup, constructor, destructor, dsp method and
// perform routine.
#include "powers.h"

#include <cstring>

// Connects the detector to the host: it registers the class, turns creation arguments into an
// object, and feeds signal blocks to the analysis. Arguments pass through a dudi_args record, are
// brought into range there, and only then size the allocations. When the signal graph is built,
// dudi_dsp stores the signal vectors, grows the buffers if needed and schedules dudi_perform,
// which gives each block to dudi_intake. The intake calls frame_done back for each analysed frame,
// and that arms the clock whose dudi_tick makes the report outside the signal routine.
static t_class *dudi_class;

namespace {

// Creation parameters before they are stored in the object.
struct dudi_args {
    // These defaults stand for whatever the arguments leave out; the form that starts with a
    // number can set only hop and nsigs, so its window stays at 256 samples.
    int npoints = 256;
    int hop = 128;
    int nsigs = 1;
    int nfilters = 11;
    float halftones = 6;
    float overlap = 1;
    float firstbin = 1;
    float minbandwidth = 1.5f;
    int spew = 0;
};

// Reads the option form; returns 0 at the first atom that is not an option
// word followed by a value.
int parse_options(dudi_args *a, int argc, t_atom *argv)
{
    // Values are stored as they are read, so "-npts 512 -foo 3" returns 0 with npoints already
    // 512. No arguments at all counts as success.
    int i = 0;
    while (i < argc) {
        if (argv[i].a_type != A_SYMBOL || i + 1 >= argc)
            return 0;
        const char *w = argv[i].a_w.w_symbol->s_name;
        float v = atom_getfloatarg(i + 1, argc, argv);
        if (!std::strcmp(w, "-npts"))
            a->npoints = dudi_toint(v);
        else if (!std::strcmp(w, "-hop"))
            a->hop = dudi_toint(v);
        else if (!std::strcmp(w, "-nsigs"))
            a->nsigs = dudi_toint(v);
        else if (!std::strcmp(w, "-nfilters"))
            a->nfilters = dudi_toint(v);
        else if (!std::strcmp(w, "-halftones"))
            a->halftones = v;
        else if (!std::strcmp(w, "-overlap"))
            a->overlap = v;
        else if (!std::strcmp(w, "-firstbin"))
            a->firstbin = v;
        else if (!std::strcmp(w, "-minbandwidth"))
            a->minbandwidth = v;
        else if (!std::strcmp(w, "-spew"))
            a->spew = v != 0;
        else
            return 0;
        i += 2;
    }
    return 1;
}

// Brings the values into the ranges that the fixed-size arrays and the filter design rely on. The
// window comes first because the default hop is half of the corrected window: -npts 1024 with -hop
// 0 gives a hop of 512.
void correct(dudi_args *a)
{
    // A window below 64 goes to the default and not to the nearest limit: 50 becomes 256.
    if (a->npoints < 64)
        a->npoints = 256;
    // A window beyond any real use would ask for gigabytes per input and
    // take the whole host down when the allocation fails.
    if (a->npoints > DUDI_MAXPOINTS) {
        post("dudi~: at most %d points; using %d", DUDI_MAXPOINTS, DUDI_MAXPOINTS);
        a->npoints = DUDI_MAXPOINTS;
    }
    if (a->hop < 1)
        a->hop = a->npoints / 2;
    if (a->nsigs < 1)
        a->nsigs = 1;
    // The analysis keeps stack arrays of DUDI_MAXINPUTS entries and divides its batch of 64
    // buffers by the input count, so the count must stay from 1 to 8.
    if (a->nsigs > DUDI_MAXINPUTS)
        a->nsigs = DUDI_MAXINPUTS;
    if (a->nfilters < 1)
        a->nfilters = 11;
    if (a->nfilters > DUDI_MAXFILTERS) {
        post("dudi~: at most %d filters; using %d", DUDI_MAXFILTERS,
             DUDI_MAXFILTERS);
        a->nfilters = DUDI_MAXFILTERS;
    }
    // The comparison is made in double, where the float nearest 0.01 lies just below 0.01, so a
    // typed 0.01 also becomes 6.
    if ((double)a->halftones < 0.01)
        a->halftones = 6;
    if (a->halftones > 12)
        a->halftones = 12;
    if (a->overlap < 1)
        a->overlap = 1;
    if (a->firstbin < 0.5f)
        a->firstbin = 0.5f;
}

// Called after every analysed frame: the steps that need the host, and the
// host program's frame hook.
void frame_done(dudi_object *x, int bits, float growth)
{
    if ((bits & DUDI_FRAME_ATTACK) && x->debug)
        post("attack: growth = %f", growth);
    // The frame's powers are already captured in report_power; the zero delay only moves the
    // output out of the signal routine.
    if (bits & DUDI_FRAME_REPORT)
        clock_delay(x->clock, 0);
    if (x->frame_hook)
        x->frame_hook(x->frame_hook_context, growth);
}

}  // namespace

void *dudi_new(t_symbol *, int argc, t_atom *argv)
{
    // frame_hook and ahead are not assigned below: their null default rests on pd_new returning
    // zeroed memory.
    dudi_object *x = (dudi_object *)pd_new(dudi_class);
    x->canvas = canvas_getcurrent();

    dudi_args a;
    if (argc > 0 && argv[0].a_type == A_FLOAT) {
        a.hop = dudi_toint(atom_getfloatarg(0, argc, argv));
        a.nsigs = dudi_toint(atom_getfloatarg(1, argc, argv));
    } else if (!parse_options(&a, argc, argv)) {
        // Wrong usage does not stop creation: the object is built from the options read before the
        // bad one, and defaults for the rest.
        pd_error(x, "usage is: dudi [-npts #] [-hop #] [-nsigs #] "
                    "[-nfilters #] [-halftones #]");
        post("... [-overlap #] [-firstbin #] [-spew #]");
    }
    correct(&a);

    x->clock = clock_new(x, PB_METHOD(dudi_tick));
    // The memory comes zero-filled, so powers, masks and counts start at 0.
    x->inputs = (dudi_input *)getbytes(sizeof(dudi_input) * (size_t)a.nsigs);
    x->inputs[0].outlet = outlet_new(&x->x_obj, gensym("list"));
    // The first input uses the object's own inlet, so inlets are added from the second on. Outlets
    // appear in order of creation, which is why the attack outlet is made after the spectrum
    // outlets.
    for (int i = 1; i < a.nsigs; i++) {
        x->inputs[i].outlet = outlet_new(&x->x_obj, gensym("list"));
        inlet_new(&x->x_obj, &x->x_obj, &s_signal, &s_signal);
    }
    x->attack_outlet = outlet_new(&x->x_obj, gensym("list"));
    x->sr = sys_getsr();
    // The block size is not known yet, so 0 is passed: 256 points give 256 + 1024 = 1280 samples.
    // dudi_dsp enlarges this for longer blocks.
    x->bufsize = dudi_buffer_samples(a.npoints, 0);
    x->bufstart = 0;
    for (int i = 0; i < a.nsigs; i++)
        x->inputs[i].buffer =
            (float *)getbytes(sizeof(float) * (size_t)x->bufsize);

    x->npoints = a.npoints;
    x->hop = a.hop;
    x->ninputs = a.nsigs;
    x->nfilters = a.nfilters;
    x->halftones = a.halftones;
    x->templates = (dudi_template *)getbytes(0);
    x->ntemplates = 0;
    x->infill = 0;
    x->countdown = 0;
    x->willattack = 0;
    x->reported = 0;
    x->attackindex = 0;
    x->debug = 0;
    x->learn = 0;
    x->learncount = 0;
    x->debouncedecay = 0;
    x->debouncevel = 0;
    x->useloudness = 0;
    x->hit = 0;
    x->hithresh = 5;
    x->lothresh = 2.5f;
    x->maskperiod = 4;
    x->maskdecay = 0.7f;
    x->attackframes = 1;
    x->minvel = 7;
    x->attack_time = clock_getsystime();
    x->spew = a.spew;

    // The bank must exist before the two frame states below, which are built from its filters and
    // its plan.
    x->filterbank = dudi_filterbank_obtain(a.npoints, a.nfilters, a.halftones,
                                           a.overlap, a.firstbin,
                                           a.minbandwidth);
    x->frames = dudi_frames_new(x->filterbank->filters, a.nfilters, a.npoints,
                                a.hop, a.nsigs, getbytes);
    x->rowframes = x->filterbank->plan
                       ? dudi_rows_frames_new(x->filterbank->plan->rows, a.hop,
                                              a.nsigs, getbytes)
                       : nullptr;
    return x;
}

// Sizes passed to freebytes must match the allocations, so bufsize, ninputs and ntemplates have to
// stay in step with the memory they describe. The sample buffers go before the input records that
// point to them.
void dudi_free(dudi_object *x)
{
    for (int i = 0; i < x->ninputs; i++)
        freebytes(x->inputs[i].buffer, sizeof(float) * (size_t)x->bufsize);
    clock_free(x->clock);
    dudi_frames_free(x->frames, freebytes);
    dudi_rows_frames_free(x->rowframes, freebytes);
    dudi_filterbank_release(x->filterbank);
    freebytes(x->inputs, sizeof(dudi_input) * (size_t)x->ninputs);
    freebytes(x->templates, DUDI_TEMPLATE_BYTES * (size_t)x->ntemplates);
}

// Runs whenever the host rebuilds its signal graph, so the sample rate, vectors and block size may
// differ from the last time. Buffers only grow: with 256 points, a block of 2048 needs 2304
// samples, and a later block of 64 keeps them.
void dudi_dsp(dudi_object *x, t_signal **sp)
{
    x->sr = sp[0]->s_sr;
    for (int i = 0; i < x->ninputs; i++)
        x->inputs[i].signal = sp[i]->s_vec;
    // Longer blocks need longer buffers; the held samples move along.
    const int size = dudi_buffer_samples(x->npoints, sp[0]->s_n);
    if (size > x->bufsize) {
        for (int i = 0; i < x->ninputs; i++) {
            float *b = (float *)getbytes(sizeof(float) * (size_t)size);
            // Only the infill held samples matter, and they land at the start of the new buffer.
            // bufstart and bufsize change after the loop because each input still needs the old
            // values to find its window and free its old buffer.
            std::memcpy(b, dudi_window(x, i), sizeof(float) * (size_t)x->infill);
            freebytes(x->inputs[i].buffer, sizeof(float) * (size_t)x->bufsize);
            x->inputs[i].buffer = b;
        }
        x->bufsize = size;
        x->bufstart = 0;
    }
    dsp_add(dudi_perform, 2, x, (t_int)sp[0]->s_n);
}

// w[0] is the routine itself and w[1] and w[2] are the two arguments given to dsp_add, so the next
// routine's entry is at w + 3. Changing the argument count means changing both places.
t_int *dudi_perform(t_int *w)
{
    dudi_object *x = (dudi_object *)w[1];
    int n = (int)w[2];
    dudi_intake(x, n, frame_done);
    return w + 3;
}

extern "C" PB_EXPORT void daze_rovoz_setup(void)
{
    if (dudi_class)  // both entry names lead here; register once
        return;
    dudi_class = class_new(gensym("dudi~"), PB_NEWMETHOD(dudi_new),
                           PB_METHOD(dudi_free), sizeof(dudi_object),
                           CLASS_DEFAULT, A_GIMME, A_NULL);
    // Lets the first inlet accept a signal; the samples themselves arrive through dudi_dsp.
    class_addmethod(dudi_class, nullfn, gensym("signal"), A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_dsp), gensym("dsp"), A_CANT,
                    A_NULL);
    class_addbang(dudi_class, PB_METHOD(dudi_bang));
    class_addmethod(dudi_class, PB_METHOD(dudi_learn), gensym("learn"),
                    A_FLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_forget), gensym("forget"),
                    A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_thresh), gensym("thresh"),
                    A_FLOAT, A_FLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_mask), gensym("mask"), A_FLOAT,
                    A_FLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_debounce), gensym("debounce"),
                    A_FLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_minvel), gensym("minvel"),
                    A_FLOAT, A_NULL);
    // With A_DEFFLOAT a missing number arrives as 0, so a bare "print" leaves out the filter
    // details and a bare "debug" or "spew" switches the flag off.
    class_addmethod(dudi_class, PB_METHOD(dudi_print), gensym("print"),
                    A_DEFFLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_debug), gensym("debug"),
                    A_DEFFLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_spew), gensym("spew"),
                    A_DEFFLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_useloudness),
                    gensym("useloudness"), A_DEFFLOAT, A_NULL);
    // Two message names lead to the same method; a bare message gives 0, which is stored as 1
    // frame.
    class_addmethod(dudi_class, PB_METHOD(dudi_attackframes),
                    gensym("attack-bins"), A_DEFFLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_attackframes),
                    gensym("attack-frames"), A_DEFFLOAT, A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_read), gensym("read"), A_SYMBOL,
                    A_NULL);
    class_addmethod(dudi_class, PB_METHOD(dudi_write), gensym("write"),
                    A_SYMBOL, A_NULL);
    post("dudi version 1.5");
}

// The host derives the entry's name from the class name; it is the same
// entry.
extern "C" PB_EXPORT void dudi_tilde_setup(void)
{
    daze_rovoz_setup();
}
