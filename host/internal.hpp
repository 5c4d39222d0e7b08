// internal.hpp: the runtime's own records, shared by the host/*.cpp files.
// Nothing here is seen by plug-ins; they only see plugin_api.h.
#ifndef PATCHBAY_HOST_INTERNAL_HPP
#define PATCHBAY_HOST_INTERNAL_HPP

#include "plugin_api.h"
#include "runtime.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pbhost {

// Methods take their own record type first (dudi_object *, ...), which the
// runtime cannot name: it passes the record as void *, the same pointer in
// every ABI we build for, and every other parameter with the exact type its
// argument code gives.  Clang's function-type check would report only that
// first parameter, so the few functions that make such calls are exempt
// from it.
#if defined(__clang__)
#define PB_SELF_CALL __attribute__((no_sanitize("function")))
#else
#define PB_SELF_CALL
#endif

// Most float/symbol arguments a typed method or constructor may take.
constexpr int kMaxTypedArgs = 6;

struct Method {
    t_symbol *sel = nullptr;
    t_method fn = nullptr;
    std::vector<t_atomtype> codes;  // without the closing A_NULL
};

struct ObjRec;

// The runtime a thread is working for: set for the length of every
// pb::Runtime call (and by pb::Runtime::Scope), so that plug-in calls made
// from inside it (post, clock_new, pd_findbyclass, ...) reach that runtime.
// A thread outside any call falls back on the only live runtime, if there is
// exactly one.  Null: no runtime.
pb::Runtime::Impl *current_runtime();

}  // namespace pbhost

// A registered class.  Classes are process-wide and never released.
struct t_class {
    t_symbol *name = nullptr;
    t_newmethod newmethod = nullptr;
    t_method freemethod = nullptr;
    size_t size = 0;                     // record size in bytes
    int flags = 0;
    std::vector<t_atomtype> newcodes;    // creation argument codes
    std::vector<pbhost::Method> methods; // by selector
    t_method bang = nullptr;
    t_method floatm = nullptr;
    t_method list = nullptr;
    t_method dsp = nullptr;              // "dsp" bound with A_CANT
    int signal_offset = -1;              // float field of the first inlet
};

// One extra inlet (the first inlet is the object itself).
struct t_inlet {
    pbhost::ObjRec *owner = nullptr;
    bool signal = false;
    t_object *dest = nullptr;  // where messages go (usually the owner)
    t_symbol *from = nullptr;  // accepted selector, null: any
    t_symbol *to = nullptr;    // selector it is delivered as
};

namespace pbhost {
struct Connection {
    ObjRec *to;
    int inlet;
    std::uint64_t seq;  // order the connection was made, runtime-wide
};
}  // namespace pbhost

struct t_outlet {
    pbhost::ObjRec *owner = nullptr;
    int index = 0;
    bool signal = false;
    std::vector<pbhost::Connection> conns;  // in the order made
};

struct t_clock {
    pb::Runtime::Impl *rt = nullptr;  // the runtime it was made in
    void *owner = nullptr;
    t_method fn = nullptr;
    double due = 0;          // logical time in ms when armed
    std::uint64_t seq = 0;   // arming order, for ties
    bool armed = false;
    const char *context = nullptr;  // class of the object that made it
};

struct t_canvas {
    std::string dir;  // the patch folder
};

// A named array: one block of words, read and written in place by plug-ins
// (garray_getfloatwords) and by the embedder (Runtime::array_data).
struct t_garray {
    t_class *cls = nullptr;   // garray_class; first, like an object
    std::string name;
    t_word *words = nullptr;  // size elements, one float a word (calloc)
    std::size_t size = 0;

    t_garray() = default;
    ~t_garray() { std::free(words); }
    t_garray(const t_garray &) = delete;
    t_garray &operator=(const t_garray &) = delete;
};

namespace pbhost {

// The runtime's bookkeeping for one object (t_object::ob_host).
struct ObjRec {
    pb::Runtime::Impl *rt = nullptr;  // the runtime that made it
    t_object *obj = nullptr;
    t_class *cls = nullptr;
    t_canvas *canvas = nullptr;
    std::uint64_t index = 0;          // creation order
    std::uint64_t born = 0;           // queue position when it was made
    bool live = false;                // created and not yet destroyed
    std::list<ObjRec *>::iterator pos;  // its place in the runtime's list
    std::vector<std::unique_ptr<t_inlet>> inlets;    // extra inlets 1..n
    std::vector<std::unique_ptr<t_outlet>> outlets;
    // Signal outlets read from outside (signal_out, probes): their memory
    // is never reused by a later object in the chain.
    std::vector<bool> tapped;
    // Signal outlets whose memory a later object reuses (last rebuild).
    std::vector<bool> reused;
    // Vectors of the outlets after the last rebuild (null: not in chain).
    std::vector<t_sample *> outvec;
    // Outlets of any object with a connection to this one, once per
    // connection: what a deletion must detach, without visiting the rest.
    std::vector<t_outlet *> incoming;
};

// Typed calls: every shape of up to kMaxTypedArgs float/symbol arguments.
union Arg {
    t_float f;
    t_symbol *s;
};
void call_method(t_method fn, void *x, const std::vector<t_atomtype> &codes,
                 const Arg *args);
void *call_new(t_newmethod fn, const std::vector<t_atomtype> &codes,
               const Arg *args);
// Decodes atoms by codes into args; false if they do not fit.
bool decode_args(const std::vector<t_atomtype> &codes, int argc,
                 const t_atom *argv, Arg *args);
// Why atoms do not fit codes: "argument 2 expects a float, got the symbol
// 'x'" (or "..., got nothing"); empty if they fit.
std::string arg_mismatch(const std::vector<t_atomtype> &codes, int argc,
                         const t_atom *argv);
// True if codes are a shape call_method can make.
bool codes_callable(const std::vector<t_atomtype> &codes);

// Class registry (process-wide, safe from any thread).
t_class *find_class(t_symbol *name);
// The registered class of that name, else loads the plug-in for it from dirs
// and runs its setup; the class or null after a console error.  Loading
// happens under one process-wide lock, and a class another thread's setup is
// still binding is not seen before that setup returns.
t_class *find_or_load_class(t_symbol *name, const std::vector<std::string> &dirs);
// Loads lib<name>.so (name: a library or class name, "~" read as "_tilde")
// from dirs and runs its setup, unless it ran already; false after a console
// error.  For libraries that register several classes.
bool load_library_named(const std::string &name, const std::vector<std::string> &dirs);
const Method *find_method(const t_class *c, t_symbol *sel);

// Console.
void console_line(pb::ConsoleLevel level, const std::string &text,
                  const void *object);

// Memory context: which object (if any) is running, for leak reports and
// the perform-time allocation counter.
// The context is read and set around every method call, so it is a plain
// (per-thread) variable rather than a call.
extern thread_local constinit const char *g_memory_context;
inline void memory_set_context(const char *owner) { g_memory_context = owner; }
inline const char *memory_context() { return g_memory_context; }
void memory_set_in_perform(bool on);
// An object of a class (owner: its name) was made / is gone.  When the last
// object of a class in any runtime is gone, the blocks its objects made and
// left behind are reported.
void memory_object_made(const char *owner);
void memory_object_gone(const char *owner);
void memory_runtime_ended(const void *rt);  // the same for every class

}  // namespace pbhost

#endif  // PATCHBAY_HOST_INTERNAL_HPP
