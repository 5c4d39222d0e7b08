// choice: stores vectors of ten numbers and answers a query vector with the
// index of the best match, optionally favouring vectors left unchosen.
#include "choice_core.h"
#include "host/plugin_api.h"

#include <climits>
#include <cstddef>

// The instance record.
struct choice_object {
    t_object x_obj;         // host header; ob_outlet sends the index
    choice_entry *entries;  // nentries records from getbytes, owned
    int nentries;           // stored vectors, >= 0
    int avoidrepeat;        // 1: scores weighted by ln(age)
};

static t_class *choice_class;

// The host's resize and free calls take the old byte count as well as the pointer, so entries and
// nentries must change together. With 4-byte floats a record is 44 bytes, so 3 entries give 132.
static size_t choice_bytes(int nentries)
{
    return (size_t)nentries * sizeof(choice_entry);
}

// Item i of a message, i < 10, as a number; missing items and symbols are 0.
static void choice_read(int argc, const t_atom *argv,
                        float out[CHOICE_NWEIGHTS])
{
    for (int j = 0; j < CHOICE_NWEIGHTS; j++)
        out[j] = atom_getfloatarg(j, argc, argv);
}

static void *choice_new(t_floatarg flag)
{
    choice_object *x = (choice_object *)pd_new(choice_class);
    x->avoidrepeat = (flag != 0.0f);
    // A zero-byte block to start from, so the first add and choice_free go through the same calls
    // as for a filled one.
    x->entries = (choice_entry *)getbytes(0);
    x->nentries = 0;
    outlet_new(&x->x_obj, &s_float);
    return x;
}

static void choice_free(choice_object *x)
{
    freebytes(x->entries, choice_bytes(x->nentries));
}

static void choice_add(choice_object *x, t_symbol *, int argc, t_atom *argv)
{
    const int n = x->nentries;
    // At INT_MAX the n + 1 below would overflow, so the message is refused and the stored entries
    // stay unchanged.
    if (n == INT_MAX) {
        post("choice: no room for another entry");
        return;
    }
    x->entries = (choice_entry *)resizebytes(x->entries, choice_bytes(n),
                                             choice_bytes(n + 1));
    x->nentries = n + 1;
    // Taken only after the resize, which may have moved the block.
    choice_entry *e = &x->entries[n];
    // ln(2) is about 0.69, so a new entry can win a weighted query at once; a winner's age of 1
    // gives ln(1) = 0, which cannot win the next one.
    e->age = 2.0f;
    choice_read(argc, argv, e->weights);
    choice_normalise(e->weights);
}

static void choice_clear(choice_object *x)
{
    x->entries = (choice_entry *)resizebytes(x->entries,
                                             choice_bytes(x->nentries), 0);
    // Reset after the resize, which needs the old count.
    x->nentries = 0;
}

static void choice_print(choice_object *x)
{
    for (int i = 0; i < x->nentries; i++) {
        const choice_entry *e = &x->entries[i];
        const float *w = e->weights;
        post("%2d age %2d w %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f "
             "%5.2f %5.2f",
             i, choice_age_int(e->age), w[0], w[1], w[2], w[3], w[4], w[5],
             w[6], w[7], w[8], w[9]);
    }
}

// The query is not normalised: its length scales all scores alike, so it hardly affects the
// ranking. Ages advance after a win even when avoidrepeat is 0.
static void choice_list(choice_object *x, t_symbol *, int argc, t_atom *argv)
{
    float q[CHOICE_NWEIGHTS];
    choice_read(argc, argv, q);
    const int best = choice_best(x->entries, x->nentries, q, x->avoidrepeat);
    // choice_age writes to entries[best], so -1 must not reach it; without a winner the ages stay
    // put and -1 is sent out.
    if (best >= 0)
        choice_age(x->entries, x->nentries, best);
    outlet_float(x->x_obj.ob_outlet, (t_float)best);
}

extern "C" PB_EXPORT void choice_setup(void)
{
    choice_class = class_new(gensym("choice"), PB_NEWMETHOD(choice_new),
                             PB_METHOD(choice_free), sizeof(choice_object),
                             CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
    class_addmethod(choice_class, (t_method)choice_add, gensym("add"),
                    A_GIMME, A_NULL);
    class_addmethod(choice_class, (t_method)choice_clear, gensym("clear"),
                    A_NULL);
    class_addmethod(choice_class, (t_method)choice_print, gensym("print"),
                    A_NULL);
    class_addlist(choice_class, (t_method)choice_list);
}
