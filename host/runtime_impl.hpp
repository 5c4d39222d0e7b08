// runtime_impl.hpp: the record of one runtime (pb::Runtime::Impl) and the
// guards and calls the host/*.cpp files that implement it share: which
// runtime a thread works for, the busy count that defers deletions, the
// memory context around plug-in calls.  Nothing here is seen by plug-ins or
// programs.
#ifndef PATCHBAY_HOST_RUNTIME_IMPL_HPP
#define PATCHBAY_HOST_RUNTIME_IMPL_HPP

#include "internal.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace pbhost {

// Deepest nesting of message deliveries before a send is dropped; a
// feedback loop of message connections ends with an error, not a crash.
constexpr int kMaxDepth = 1000;

struct Feed {
    ObjRec *rec;
    int inlet;
    pb::SignalFeeder fn;
    std::vector<t_sample> buf;
};

// One slot of the any-thread message queue (a bounded multi-producer ring:
// a producer claims a position with one compare-and-swap, writes the slot
// and publishes it through `seq`; the runtime's thread is the only reader).
struct Queued {
    std::atomic<std::uint64_t> seq{0};  // position + 1 once written
    t_object *to = nullptr;
    int inlet = 0;
    t_symbol *sel = nullptr;
    int argc = 0;
    t_atom argv[pb::Runtime::max_queued_atoms];
};

}  // namespace pbhost

struct pb::Runtime::Impl {
    Options opt;
    std::vector<std::string> plugin_dirs;
    std::vector<std::string> search_paths;
    ConsoleSink console;
    OutletHook hook;

    std::list<pbhost::ObjRec *> objects;  // live objects in creation order
    // The same objects by address: which pointers an outside caller may use.
    std::unordered_map<const t_object *, pbhost::ObjRec *> live;
    std::uint64_t next_index = 0;
    std::uint64_t conn_seq = 0;
    std::vector<pbhost::ObjRec *> pending;  // records pd_new made during a create

    std::map<std::string, std::unique_ptr<t_canvas>> canvases;
    t_canvas *current_canvas = nullptr;
    t_canvas default_canvas{"."};

    // Clocks and logical time.
    std::unordered_set<t_clock *> clocks;
    std::vector<t_clock *> armed;
    std::uint64_t clock_seq = 0;
    double now = 0;
    std::uint64_t blocks = 0;

    // The signal chain.
    bool dirty = true;
    bool building = false;
    bool in_perform = false;
    bool warned_perform_send = false;
    std::unordered_set<const t_class *> warned_no_dsp;  // classes told once
    std::vector<t_int> words;
    std::vector<std::unique_ptr<t_sample[]>> buffers;
    std::deque<t_signal> signals;
    std::deque<std::vector<t_signal *>> signal_lists;
    std::vector<t_sample> zeros;
    std::vector<pbhost::Feed> feeds;

    std::map<std::string, std::unique_ptr<t_garray>> arrays;
    // Blocks and records of arrays resized or deleted since the last rebuild:
    // a plug-in may still hold them (its dsp method fetched them), so they
    // are freed only once every dsp method has run again.
    std::vector<t_word *> retired_words;
    std::vector<std::unique_ptr<t_garray>> retired_arrays;
    void free_retired()
    {
        for (t_word *w : retired_words) std::free(w);
        retired_words.clear();
        retired_arrays.clear();
    }

    int depth = 0;
    long delivered = 0;        // deliveries since the last message from outside
    bool told_depth = false;   // its nesting error was posted
    bool told_budget = false;  // its budget error was posted
    // Objects deleted while a delivery or clock callback was running: dead
    // at once (nothing reaches them), released when the runtime is idle.
    int busy = 0;
    std::vector<pbhost::ObjRec *> doomed;

    // Messages queued from other threads (queue_message).
    std::unique_ptr<pbhost::Queued[]> queue;
    std::uint64_t queue_mask = 0;
    alignas(64) std::atomic<std::uint64_t> queue_in{0};  // next position to claim
    alignas(64) std::uint64_t queue_out = 0;              // next to deliver

    // The live record of obj in this runtime, or null.
    pbhost::ObjRec *mine(const t_object *obj) const
    {
        auto it = live.find(obj);
        return it == live.end() ? nullptr : it->second;
    }
    void deliver_queued();

    void finish(pbhost::ObjRec *r);
    void reap()
    {
        while (!doomed.empty()) {
            std::vector<pbhost::ObjRec *> now;
            now.swap(doomed);
            for (pbhost::ObjRec *r : now) finish(r);
        }
    }

    // k * block / sr * 1000 ms with one rounding: the sample count in
    // thousandths is a whole number (exact in a double), divided once, so a
    // block that starts on a whole millisecond starts exactly there.
    double block_time(std::uint64_t k) const
    {
        return static_cast<double>(k) * opt.block_size * 1000.0 /
               static_cast<double>(opt.sample_rate);
    }

    t_sample *new_buffer()
    {
        buffers.emplace_back(new t_sample[opt.block_size]());
        return buffers.back().get();
    }

    void rebuild();
    void run_pass();
    void fire_clocks(double end);
    t_canvas *canvas_for(const std::string &dir);

};

namespace pbhost {

using Impl = pb::Runtime::Impl;

// The runtime this thread is working for (see current_runtime).
extern thread_local constinit Impl *t_current;

// Makes a runtime current on this thread for the life of the guard.
struct Enter {
    Impl *saved = t_current;
    explicit Enter(Impl *rt) { t_current = rt; }
    ~Enter() { t_current = saved; }
    Enter(const Enter &) = delete;
    Enter &operator=(const Enter &) = delete;
};

// Marks the runtime busy (inside a delivery, an outlet or a clock
// callback) for the life of the guard; deletions wait until it is idle.
struct Busy {
    Impl &rt;
    explicit Busy(Impl &r) : rt(r) { rt.busy++; }
    ~Busy()
    {
        if (--rt.busy == 0 && !rt.doomed.empty()) rt.reap();
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
};

inline ObjRec *rec_of(const t_object *obj)
{
    return obj ? static_cast<ObjRec *>(obj->ob_host) : nullptr;
}

inline std::string cls_name(const ObjRec *r) { return r->cls->name->s_name; }

inline void err(const std::string &text, const void *obj = nullptr)
{
    console_line(pb::ConsoleLevel::error, text, obj);
}

// Sets the memory context to an object's class (or a given owner) for the
// life of the guard.
struct ContextGuard {
    const char *saved = memory_context();
    explicit ContextGuard(const ObjRec *r) { memory_set_context(r->cls->name->s_name); }
    explicit ContextGuard(const char *owner) { memory_set_context(owner); }
    ~ContextGuard() { memory_set_context(saved); }
    ContextGuard(const ContextGuard &) = delete;
    ContextGuard &operator=(const ContextGuard &) = delete;
};

using PlainMethod = void (*)(void *);
using FloatMethod = void (*)(void *, t_floatarg);
using GimmeMethod = void (*)(void *, t_symbol *, int, t_atom *);
using DspMethod = void (*)(void *, t_signal **);
using GimmeNew = void *(*)(t_symbol *, int, t_atom *);

inline t_atom *mut(const t_atom *argv) { return const_cast<t_atom *>(argv); }

PB_SELF_CALL inline void call_plain(ObjRec *r, t_method m)
{
    ContextGuard g(r);
    reinterpret_cast<PlainMethod>(m)(r->obj);
}
PB_SELF_CALL inline void call_float(ObjRec *r, t_method m, t_float f)
{
    ContextGuard g(r);
    reinterpret_cast<FloatMethod>(m)(r->obj, f);
}
PB_SELF_CALL inline void call_gimme(ObjRec *r, t_method m, t_symbol *sel, int argc,
                             const t_atom *argv)
{
    ContextGuard g(r);
    reinterpret_cast<GimmeMethod>(m)(r->obj, sel, argc, argc ? mut(argv) : nullptr);
}
PB_SELF_CALL inline void call_dsp(ObjRec *r, t_signal **sp)
{
    ContextGuard g(r);
    reinterpret_cast<DspMethod>(r->cls->dsp)(r->obj, sp);
}
PB_SELF_CALL inline void call_clock(t_clock *c)
{
    Impl &rt = *c->rt;
    // An object deleted meanwhile hears nothing more.
    for (ObjRec *r : rt.doomed)
        if (r->obj == c->owner) return;
    Busy busy(rt);
    ContextGuard g(c->context);
    reinterpret_cast<PlainMethod>(c->fn)(c->owner);
}


// Delivery (delivery.cpp): one message to an inlet of r, and a message out
// of an outlet to the hook and every connection.
void deliver(ObjRec *r, int inlet, t_symbol *sel, int argc, const t_atom *argv);
void emit(t_outlet *o, t_symbol *hook_sel, t_symbol *sel, int argc, const t_atom *argv);
// One connection from o to r is gone (r's record of what feeds it).
void forget_incoming(ObjRec *r, const t_outlet *o);

// The chain (chain.cpp): whether inlet (0: the first) takes a signal, and
// whether an object has any signal inlet or outlet.
bool is_sig_inlet(const ObjRec *r, int inlet);
bool has_signals(const ObjRec *r);

}  // namespace pbhost

#endif  // PATCHBAY_HOST_RUNTIME_IMPL_HPP
