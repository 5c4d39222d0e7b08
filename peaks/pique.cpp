// pique.cpp: the pique object.  A list request names the number of points of
// a Fourier transform, the two arrays holding its real and imaginary parts,
// and the most peaks wanted; pique answers with one list per peak found:
// number, frequency in Hz, amplitude, real and imaginary amplitude.
#include "host/plugin_api.h"
#include "peaks/peaksearch.h"

namespace {

// Largest maxpeak accepted at creation.  Peaks lie at least three bins apart
// in the lower half of the spectrum, so this covers every transform of up to
// about six million points, and keeps each result buffer at 4 MiB.
constexpr int pique_maxpeak_cap = 1048576;
constexpr int pique_default_maxpeak = 100;

}  // namespace

struct pique_object {
    t_object x_obj;     // host header; its first outlet sends the peak lists
    int maxpeak;        // capacity of each result buffer, in peaks
    t_float errthresh;  // fit-test threshold; 0 or below turns the test off
    t_float *peakfreq;  // per peak: frequency in Hz
    t_float *peakamp;   // per peak: amplitude
    t_float *peakre;    // per peak: real part of the complex amplitude
    t_float *peakim;    // per peak: imaginary part of the complex amplitude
};

static t_class *pique_class;

static size_t pique_bufbytes(const pique_object *x)
{
    return (size_t)x->maxpeak * sizeof(t_float);
}

static void *pique_new(t_floatarg arg)
{
    pique_object *x = (pique_object *)pd_new(pique_class);
    // Truncate toward zero; compared as a float first so that a huge value
    // never reaches the int conversion.
    if (!(arg >= 1.0f)) {
        x->maxpeak = pique_default_maxpeak;
    } else if (arg >= (float)(pique_maxpeak_cap + 1)) {
        post("pique: %g peaks is too many, using %d", (double)arg,
             pique_maxpeak_cap);
        x->maxpeak = pique_maxpeak_cap;
    } else {
        x->maxpeak = (int)arg;
    }
    x->errthresh = 0.0f;
    // getbytes never returns null: the host reports and aborts when memory
    // runs out, and the cap bounds what is asked for.
    x->peakfreq = (t_float *)getbytes(pique_bufbytes(x));
    x->peakamp = (t_float *)getbytes(pique_bufbytes(x));
    x->peakre = (t_float *)getbytes(pique_bufbytes(x));
    x->peakim = (t_float *)getbytes(pique_bufbytes(x));
    outlet_new(&x->x_obj, &s_list);
    return x;
}

static void pique_free(pique_object *x)
{
    freebytes(x->peakfreq, pique_bufbytes(x));
    freebytes(x->peakamp, pique_bufbytes(x));
    freebytes(x->peakre, pique_bufbytes(x));
    freebytes(x->peakim, pique_bufbytes(x));
}

static void pique_errthresh(pique_object *x, t_floatarg f)
{
    x->errthresh = f;
}

// Looks up a float array of at least n elements.  On failure reports it by
// name and returns false.  The elements are one float per host word.
static bool pique_getarray(t_symbol *name, int n, pique_floats *out)
{
    t_garray *a = (t_garray *)pd_findbyclass(name, garray_class);
    int size = 0;
    t_word *vec = nullptr;
    if (!a || !garray_getfloatwords(a, &size, &vec) || size < n) {
        error("%s: missing or bad array", name->s_name);
        return false;
    }
    out->base = &vec->w_float;
    out->stride = sizeof(t_word);
    return true;
}

static void pique_list(pique_object *x, t_symbol *, int argc, t_atom *argv)
{
    int npoints = atom_getintarg(0, argc, argv);
    t_symbol *rename = atom_getsymbolarg(1, argc, argv);
    t_symbol *imname = atom_getsymbolarg(2, argc, argv);
    int npeak = atom_getintarg(3, argc, argv);
    if (npeak < 1 || npoints < 8) {
        error("pique: bad npoints or npeak");
        return;
    }
    int limit = npeak < x->maxpeak ? npeak : x->maxpeak;
    pique_floats re, im;
    if (!pique_getarray(rename, npoints, &re) ||
        !pique_getarray(imname, npoints, &im))
        return;
    float sr = sys_getsr();
    int count = pique_search(npoints, re, im, sr, x->errthresh, limit,
                             x->peakfreq, x->peakamp, x->peakre, x->peakim);
    // Each list is built from the buffers just before it goes out: a
    // downstream answer may re-enter here and rewrite them, and this loop
    // then goes on over the rewritten entries (count <= maxpeak still holds).
    for (int i = 0; i < count; i++) {
        t_atom out[5];
        SETFLOAT(&out[0], (t_float)i);
        SETFLOAT(&out[1], x->peakfreq[i]);
        SETFLOAT(&out[2], x->peakamp[i]);
        SETFLOAT(&out[3], x->peakre[i]);
        SETFLOAT(&out[4], x->peakim[i]);
        outlet_list(x->x_obj.ob_outlet, &s_list, 5, out);
    }
}

extern "C" PB_EXPORT void pique_setup(void)
{
    pique_class = class_new(gensym("pique"), PB_NEWMETHOD(pique_new),
                            PB_METHOD(pique_free), sizeof(pique_object),
                            CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
    class_addlist(pique_class, PB_METHOD(pique_list));
    class_addmethod(pique_class, PB_METHOD(pique_errthresh),
                    gensym("errthresh"), A_FLOAT, A_NULL);
    post("pique 0.1 for PD version 23");
}
