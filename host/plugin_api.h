/*
 * plugin_api.h: the interface between patchbay's host runtime and its
 * plug-ins.  Every plug-in includes this header and links against the
 * runtime library (libpbhost.so).  It is plain C, usable from C and C++.
 *
 * Lifecycle of a plug-in, in the order the runtime drives it:
 *
 *  1. load   The first time a patch creates an object of a class that is not
 *            registered yet, the runtime opens "lib" + class name + ".so"
 *            ("~" written "_tilde") from its plug-in folders.
 *  2. setup  It calls the export  <class name, "~" as "_tilde">_setup(void)
 *            once.  Setup calls class_new, binds methods, may post a banner.
 *  3. new    Each creation calls the class's constructor with the creation
 *            arguments, decoded by the class's argument codes.  The
 *            constructor calls pd_new and makes its inlets and outlets.
 *  4. dsp    Each rebuild of the signal chain calls every signal object's
 *            "dsp" method with its signal records, inputs left to right then
 *            outputs; the method registers perform routines with dsp_add.
 *            perform   Every block runs the registered routines in order.
 *  5. clocks and messages   Between blocks: messages reach methods, clocks
 *            that came due call their methods.  All on one thread.
 *  6. free   Deleting an object calls its destructor, then the runtime
 *            releases the record.
 *
 * Every call into an object comes from the thread running its runtime, and
 * the object calls back on that thread.  A process may run several runtimes
 * on several threads at once: state a plug-in keeps across its objects
 * (static tables, caches shared between instances) must be made safe for
 * that, or kept per patch (canvas_getcurrent at creation tells patches
 * apart; patches of two runtimes are never the same).  Nothing called from a
 * perform routine takes a lock.
 */
#ifndef PATCHBAY_PLUGIN_API_H
#define PATCHBAY_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define PB_EXPORT __declspec(dllexport)
#else
#define PB_EXPORT __attribute__((visibility("default")))
#endif

/* The version of this interface: the layout of its records and the meaning
 * of its calls.  It changes whenever a plug-in built against an older header
 * could misbehave with a newer runtime.  This header puts a mark holding the
 * version into every plug-in that includes it (the exported constant
 * pb_plugin_abi); the runtime refuses, with a console error, to load a
 * plug-in whose mark is missing or differs from its own version. */
#define PB_PLUGIN_ABI_VERSION 1

#if !defined(PB_BUILDING_RUNTIME) && !defined(PB_NO_ABI_MARK)
#ifdef __cplusplus
#define PB_ABI_MARK_LINKAGE extern
#else
#define PB_ABI_MARK_LINKAGE
#endif
/* One weak definition per file that includes the header; the linker keeps
 * one per library. */
PB_ABI_MARK_LINKAGE __attribute__((weak)) PB_EXPORT const unsigned int
    pb_plugin_abi = PB_PLUGIN_ABI_VERSION;
#undef PB_ABI_MARK_LINKAGE
#endif

/* Defines the exported setup entry of a plug-in, with C linkage also when
 * compiled as C++:  PB_SETUP(gain_tilde) { gain_class = class_new(...); }
 * defines gain_tilde_setup, the entry of libgain_tilde.so (class gain~). */
#ifdef __cplusplus
#define PB_SETUP(stem) extern "C" PB_EXPORT void stem##_setup(void)
#else
#define PB_SETUP(stem) PB_EXPORT void stem##_setup(void)
#endif

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

typedef float t_float;        /* control value: single precision */
typedef float t_floatarg;     /* a float argument of a method */
typedef float t_sample;       /* one audio sample */
typedef intptr_t t_int;       /* perform word: wide enough for a pointer */

/* Argument codes: a method's argument list is a sequence of these ended by
 * A_NULL.  The values are fixed. */
typedef enum {
    A_NULL = 0,      /* ends an argument list */
    A_FLOAT = 1,     /* a float, required */
    A_SYMBOL = 2,    /* a symbol, required */
    A_DEFFLOAT = 6,  /* a float, 0 when absent */
    A_GIMME = 10,    /* the whole message: (selector, count, atoms) */
    A_CANT = 11      /* not reachable by a message; used for "dsp" */
} t_atomtype;

/* An interned name.  gensym gives one record per distinct text, so symbols
 * compare by pointer.  s_name is never null. */
typedef struct t_symbol {
    const char *s_name;
    void *s_thing;               /* reserved for the runtime */
} t_symbol;

/* One message item.  a_type is A_FLOAT (1) or A_SYMBOL (2). */
typedef struct t_atom {
    t_atomtype a_type;
    union {
        t_float w_float;
        t_symbol *w_symbol;
    } a_w;
} t_atom;

/* One element of a named array. */
typedef union t_word {
    t_float w_float;
    t_int w_index;
} t_word;

typedef struct t_class t_class;    /* opaque: a registered class */
typedef struct t_outlet t_outlet;  /* opaque: one outlet */
typedef struct t_inlet t_inlet;    /* opaque: one extra inlet */
typedef struct t_clock t_clock;    /* opaque: one clock */
typedef struct t_canvas t_canvas;  /* opaque: the patch an object lives in */
typedef struct t_garray t_garray;  /* opaque: a named float array */

/* The object header.  Every instance record starts with it.  pd_new fills
 * it; plug-ins read ob_outlet (their first outlet) and touch nothing else. */
typedef struct t_object {
    t_class *ob_class;      /* the object's class */
    void *ob_host;          /* the runtime's bookkeeping for this object */
    t_outlet *ob_outlet;    /* the first outlet made, or null */
} t_object;

/* One signal, as handed to a "dsp" method. */
typedef struct t_signal {
    int s_n;                /* block length in samples */
    t_sample *s_vec;        /* the samples; valid until the next rebuild */
    t_float s_sr;           /* sample rate in Hz */
} t_signal;

typedef void (*t_method)(void);        /* any method, cast at binding */
typedef void *(*t_newmethod)(void);    /* any constructor, cast at binding */
typedef t_int *(*t_perfroutine)(t_int *w);

/* Casts a function to t_newmethod / t_method through void (*)(void), which
 * compilers accept from any function type without -Wcast-function-type
 * warnings: class_new(s, PB_NEWMETHOD(foo_new), PB_METHOD(foo_free), ...). */
#define PB_METHOD(f) ((t_method)(void (*)(void))(f))
#define PB_NEWMETHOD(f) ((t_newmethod)(void (*)(void))(f))

/* Class flags for class_new. */
#define CLASS_DEFAULT 0     /* a patchable object with a default inlet */

/* Built-in symbols. */
extern PB_EXPORT t_symbol s_;          /* the empty symbol "" */
extern PB_EXPORT t_symbol s_bang;
extern PB_EXPORT t_symbol s_float;
extern PB_EXPORT t_symbol s_symbol;
extern PB_EXPORT t_symbol s_list;
extern PB_EXPORT t_symbol s_signal;

/* The class of named arrays, for pd_findbyclass. */
extern PB_EXPORT t_class *garray_class;

/* ------------------------------------------------------------------ */
/* Classes and methods (called from setup)                             */
/* ------------------------------------------------------------------ */

/* Registers a class.  newmethod(args...) returns the record made by pd_new
 * (or null to refuse); freemethod(x), if given, runs before the record is
 * released.  size is the record's size in bytes.  The codes after flags
 * describe the creation arguments, ended by A_NULL.  A_GIMME gives
 * newmethod(t_symbol *classname, int argc, t_atom *argv). */
PB_EXPORT t_class *class_new(t_symbol *name, t_newmethod newmethod,
                             t_method freemethod, size_t size, int flags,
                             t_atomtype arg1, ...);

/* Binds selector to method(x, args...); args decoded by the codes, ended by
 * A_NULL.  Floats arrive as t_floatarg, symbols as t_symbol *.  A_GIMME gives
 * method(x, t_symbol *selector, int argc, t_atom *argv); A_CANT with "dsp"
 * gives method(x, t_signal **signals). */
PB_EXPORT void class_addmethod(t_class *c, t_method method, t_symbol *sel,
                               t_atomtype arg1, ...);

/* method(x) for "bang". */
PB_EXPORT void class_addbang(t_class *c, t_method method);
/* method(x, t_floatarg f) for a float. */
PB_EXPORT void class_addfloat(t_class *c, t_method method);
/* method(x, t_symbol *sel, int argc, t_atom *argv) for a list. */
PB_EXPORT void class_addlist(t_class *c, t_method method);

/* Makes the first inlet a signal inlet.  A number sent there is stored in
 * the float at byte offset `offset` of the record and becomes a constant
 * signal while the inlet has no signal connection. */
PB_EXPORT void class_domainsignalin(t_class *c, int offset);
#define CLASS_MAINSIGNALIN(c, type, field) \
    class_domainsignalin(c, (int)offsetof(type, field))

/* Does nothing.  Bound to "signal" (class_addmethod(c, nullfn,
 * gensym("signal"), A_NULL)) it makes the first inlet a signal inlet, also for
 * a class without the float field of class_domainsignalin. */
PB_EXPORT void nullfn(void);

/* ------------------------------------------------------------------ */
/* Objects, inlets, outlets (called from constructors and methods)     */
/* ------------------------------------------------------------------ */

/* Allocates a zero-filled record of the class's size with its header set.
 * Called by constructors only. */
PB_EXPORT void *pd_new(t_class *c);

/* Adds an inlet to the right of the existing ones.  With s1 == s2 ==
 * &s_signal it is a signal inlet; dest must be owner. */
PB_EXPORT t_inlet *inlet_new(t_object *owner, void *dest, t_symbol *s1,
                             t_symbol *s2);

/* Adds an outlet to the right of the existing ones.  type is &s_signal for a
 * signal outlet, anything else (list, float, or null) for messages.  The
 * first one made is kept in the header's ob_outlet. */
PB_EXPORT t_outlet *outlet_new(t_object *owner, t_symbol *type);

/* Sends a message out of a message outlet, depth-first to every connection
 * in the order made.  May be called from methods and clock callbacks, never
 * from a perform routine.  outlet_list's selector may be null. */
PB_EXPORT void outlet_bang(t_outlet *o);
PB_EXPORT void outlet_float(t_outlet *o, t_float f);
PB_EXPORT void outlet_symbol(t_outlet *o, t_symbol *s);
PB_EXPORT void outlet_list(t_outlet *o, t_symbol *sel, int argc, t_atom *argv);
PB_EXPORT void outlet_anything(t_outlet *o, t_symbol *sel, int argc,
                               t_atom *argv);

/* Finds the object bound to name that has class c (for arrays: garray_class),
 * or null. */
PB_EXPORT void *pd_findbyclass(t_symbol *name, t_class *c);

/* ------------------------------------------------------------------ */
/* Console                                                             */
/* ------------------------------------------------------------------ */

/* printf-style console lines.  post: status and banners; error: a failure;
 * pd_error: a failure of object x, which the console sink is told about. */
PB_EXPORT void post(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
PB_EXPORT void error(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
PB_EXPORT void pd_error(const void *x, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* ------------------------------------------------------------------ */
/* Memory                                                              */
/* ------------------------------------------------------------------ */

/* Zero-filled block of n bytes; n may be 0.  Never returns null (the runtime
 * reports and aborts when memory runs out). */
PB_EXPORT void *getbytes(size_t n);
/* Resizes a block made by getbytes from oldsize to newsize bytes, keeping the
 * contents up to the smaller size and zero-filling any growth.  Pass the
 * size the block has now. */
PB_EXPORT void *resizebytes(void *block, size_t oldsize, size_t newsize);
/* Releases a block; n must be the size it has. */
PB_EXPORT void freebytes(void *block, size_t n);

/* ------------------------------------------------------------------ */
/* Symbols and atoms                                                   */
/* ------------------------------------------------------------------ */

/* The one symbol holding text. */
PB_EXPORT t_symbol *gensym(const char *text);

/* Item i of a message: its float (0 when missing or not a float), its value
 * truncated toward zero to an int (saturating at the int range), its symbol
 * (the empty symbol when missing or not a symbol; never null). */
PB_EXPORT t_float atom_getfloatarg(int i, int argc, const t_atom *argv);
PB_EXPORT int atom_getintarg(int i, int argc, const t_atom *argv);
PB_EXPORT t_symbol *atom_getsymbolarg(int i, int argc, const t_atom *argv);

static inline void SETFLOAT(t_atom *a, t_float f)
{
    a->a_type = A_FLOAT;
    a->a_w.w_float = f;
}
static inline void SETSYMBOL(t_atom *a, t_symbol *s)
{
    a->a_type = A_SYMBOL;
    a->a_w.w_symbol = s;
}

/* ------------------------------------------------------------------ */
/* Clocks and time                                                     */
/* ------------------------------------------------------------------ */

/* A clock that calls method(owner) on the scheduler thread when it comes
 * due.  Made in a constructor, freed in the destructor. */
PB_EXPORT t_clock *clock_new(void *owner, t_method method);
/* Arms the clock to fire ms milliseconds of logical time from now; 0 fires
 * after the running signal pass (or, between blocks, after the next one).
 * Re-arming a pending clock replaces the earlier time. */
PB_EXPORT void clock_delay(t_clock *c, double ms);
/* Disarms a pending clock. */
PB_EXPORT void clock_unset(t_clock *c);
/* Disarms and releases a clock. */
PB_EXPORT void clock_free(t_clock *c);
/* The current logical time, in milliseconds since the runtime started. */
PB_EXPORT double clock_getsystime(void);
/* Milliseconds of logical time elapsed since `then` (a clock_getsystime
 * value).  Logical time runs in samples; when both times lie on the sample
 * grid (block starts, and clocks armed from them by whole samples) the
 * difference is their exact sample count converted to ms with one rounding,
 * so times whole blocks apart differ by exactly that many blocks. */
PB_EXPORT double clock_gettimesince(double then);

/* ------------------------------------------------------------------ */
/* Signal chain                                                        */
/* ------------------------------------------------------------------ */

/* Called from a "dsp" method: appends routine to the chain with n words.
 * Every block, routine(w) runs with w[1]..w[n] those words and must return
 * w + n + 1.  Routines must not allocate, send messages or block. */
PB_EXPORT void dsp_add(t_perfroutine routine, int n, ...);

/* The sample rate of the chain, in Hz. */
PB_EXPORT t_float sys_getsr(void);

/* 1 / sqrt(x) for x > 0, computed in double precision and rounded to single
 * precision; 0 for x <= 0 and for NaN. */
PB_EXPORT t_float qrsqrt(t_float x);

/* ------------------------------------------------------------------ */
/* Patches and files                                                   */
/* ------------------------------------------------------------------ */

/* The patch an object is being created in; valid for the object's life.
 * Call from a constructor. */
PB_EXPORT t_canvas *canvas_getcurrent(void);

/* Writes name into buf (size bytes) as a path: an absolute name as it is, a
 * relative one prefixed by the patch's folder.  Returns 1 on success; when
 * the result does not fit, buf becomes "" and it returns 0. */
PB_EXPORT int canvas_makefilename(const t_canvas *c, const char *name,
                                  char *buf, int size);

/* Copies a path into the operating system's form (from and to may be the
 * same buffer, which must hold the result). */
PB_EXPORT void sys_bashfilename(const char *from, char *to);

/* Opens name + ext for reading, looking in the patch's folder and then the
 * runtime's search path (an absolute name is opened as it is).  On success
 * returns a read descriptor, writes the folder it was found in to dirresult
 * (size bytes) and points *nameresult at the file-name part within it.
 * Returns a negative number when nothing is found or a path does not fit in
 * size bytes.  Only a regular file is opened: a FIFO, device or socket found
 * first fails at once with a console error (it is never waited on).  bin is
 * unused (pass 0). */
PB_EXPORT int canvas_open(const t_canvas *c, const char *name,
                          const char *ext, char *dirresult, char **nameresult,
                          unsigned int size, int bin);

/* ------------------------------------------------------------------ */
/* Named arrays                                                        */
/* ------------------------------------------------------------------ */

/* For an array found with pd_findbyclass(name, garray_class): stores its
 * element count and the address of its elements (one float per word) and
 * returns nonzero; returns 0 if a is not a float array.  The address stays
 * valid until the array is resized or deleted. */
PB_EXPORT int garray_getfloatwords(t_garray *a, int *size, t_word **vec);

#ifdef __cplusplus
}
#endif

#endif /* PATCHBAY_PLUGIN_API_H */
