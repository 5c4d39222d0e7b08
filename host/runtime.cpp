// The runtime: objects, inlets and outlets, message delivery, the signal
// chain, clocks and logical time, the console, canvases and named arrays,
// and the C++ embedding API over them.
#include "internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

using namespace pbhost;

namespace {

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

}  // namespace

struct pb::Runtime::Impl {
    Options opt;
    std::vector<std::string> plugin_dirs;
    std::vector<std::string> search_paths;
    ConsoleSink console;
    OutletHook hook;

    std::list<ObjRec *> objects;  // live objects in creation order
    // The same objects by address: which pointers an outside caller may use.
    std::unordered_map<const t_object *, ObjRec *> live;
    std::uint64_t next_index = 0;
    std::uint64_t conn_seq = 0;
    std::vector<ObjRec *> pending;  // records pd_new made during a create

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
    std::vector<Feed> feeds;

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
    std::vector<ObjRec *> doomed;

    // Messages queued from other threads (queue_message).
    std::unique_ptr<Queued[]> queue;
    std::uint64_t queue_mask = 0;
    alignas(64) std::atomic<std::uint64_t> queue_in{0};  // next position to claim
    alignas(64) std::uint64_t queue_out = 0;              // next to deliver

    // The live record of obj in this runtime, or null.
    ObjRec *mine(const t_object *obj) const
    {
        auto it = live.find(obj);
        return it == live.end() ? nullptr : it->second;
    }
    void deliver_queued();

    void finish(ObjRec *r);
    void reap()
    {
        while (!doomed.empty()) {
            std::vector<ObjRec *> now;
            now.swap(doomed);
            for (ObjRec *r : now) finish(r);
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

using Impl = pb::Runtime::Impl;

namespace {

// The runtime this thread is working for (see current_runtime).
thread_local constinit Impl *t_current = nullptr;

// Live runtimes, for the fallback of a thread outside any call.
std::mutex g_live_lock;
std::vector<Impl *> g_live;             // guarded by g_live_lock
std::atomic<Impl *> g_sole{nullptr};    // g_live[0] while it is the only one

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

ObjRec *rec_of(const t_object *obj)
{
    return obj ? static_cast<ObjRec *>(obj->ob_host) : nullptr;
}

std::string cls_name(const ObjRec *r) { return r->cls->name->s_name; }

void err(const std::string &text, const void *obj = nullptr)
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

t_atom *mut(const t_atom *argv) { return const_cast<t_atom *>(argv); }

PB_SELF_CALL void call_plain(ObjRec *r, t_method m)
{
    ContextGuard g(r);
    reinterpret_cast<PlainMethod>(m)(r->obj);
}
PB_SELF_CALL void call_float(ObjRec *r, t_method m, t_float f)
{
    ContextGuard g(r);
    reinterpret_cast<FloatMethod>(m)(r->obj, f);
}
PB_SELF_CALL void call_gimme(ObjRec *r, t_method m, t_symbol *sel, int argc,
                             const t_atom *argv)
{
    ContextGuard g(r);
    reinterpret_cast<GimmeMethod>(m)(r->obj, sel, argc, argc ? mut(argv) : nullptr);
}
PB_SELF_CALL void call_dsp(ObjRec *r, t_signal **sp)
{
    ContextGuard g(r);
    reinterpret_cast<DspMethod>(r->cls->dsp)(r->obj, sp);
}
PB_SELF_CALL void call_clock(t_clock *c)
{
    Impl &rt = *c->rt;
    // An object deleted meanwhile hears nothing more.
    for (ObjRec *r : rt.doomed)
        if (r->obj == c->owner) return;
    Busy busy(rt);
    ContextGuard g(c->context);
    reinterpret_cast<PlainMethod>(c->fn)(c->owner);
}

// Calls a method bound with class_addmethod; a message that does not fit
// its codes is an error.
void call_bound(ObjRec *r, const Method &m, t_symbol *sel, int argc,
                const t_atom *argv)
{
    if (m.fn == reinterpret_cast<t_method>(nullfn)) return;
    if (m.codes.size() == 1 && m.codes[0] == A_GIMME)
        return call_gimme(r, m.fn, sel, argc, argv);
    if (m.codes.size() == 1 && m.codes[0] == A_CANT) {
        err(cls_name(r) + ": method '" + sel->s_name +
                "' cannot be reached by a message",
            r->obj);
        return;
    }
    Arg args[kMaxTypedArgs];
    if (!decode_args(m.codes, argc, argv, args)) {
        err(cls_name(r) + ": message '" + sel->s_name + "': " +
                arg_mismatch(m.codes, argc, argv),
            r->obj);
        return;
    }
    ContextGuard g(r);
    call_method(m.fn, r->obj, m.codes, args);
}

void no_method(ObjRec *r, t_symbol *sel)
{
    err(cls_name(r) + ": no method for '" + sel->s_name + "'", r->obj);
}

// A bang, float or symbol the class has no dedicated method for: a method
// bound by that name, else the list method, else an error.
void by_name_or_list(ObjRec *r, t_symbol *sel, int argc, const t_atom *argv)
{
    const t_class *c = r->cls;
    if (const Method *m = find_method(c, sel))
        return call_bound(r, *m, sel, argc, argv);
    if (c->list) return call_gimme(r, c->list, &s_list, argc, argv);
    no_method(r, sel);
}

void obj_bang(ObjRec *r)
{
    if (r->cls->bang) return call_plain(r, r->cls->bang);
    by_name_or_list(r, &s_bang, 0, nullptr);
}

void obj_float(ObjRec *r, t_float f)
{
    const t_class *c = r->cls;
    if (c->signal_offset > 0) {
        // The held value of the first signal inlet.
        std::memcpy(reinterpret_cast<char *>(r->obj) + c->signal_offset, &f,
                    sizeof f);
        return;
    }
    if (c->floatm) return call_float(r, c->floatm, f);
    t_atom a;
    SETFLOAT(&a, f);
    // Also a signal inlet without a number field: the float has no method.
    by_name_or_list(r, &s_float, 1, &a);
}

void obj_symbol(ObjRec *r, t_symbol *s)
{
    t_atom a;
    SETSYMBOL(&a, s);
    by_name_or_list(r, &s_symbol, 1, &a);
}

// A message to an object's first inlet.
void obj_message(ObjRec *r, t_symbol *sel, int argc, const t_atom *argv)
{
    const t_class *c = r->cls;
    if (sel == &s_bang) return obj_bang(r);
    if (sel == &s_float) {
        if (argc > 0 && argv[0].a_type != A_FLOAT) {
            err(cls_name(r) + ": message 'float': " +
                    arg_mismatch({A_FLOAT}, argc, argv),
                r->obj);
            return;
        }
        return obj_float(r, argc > 0 ? argv[0].a_w.w_float : 0);
    }
    if (sel == &s_list) {
        bool one_float = argc == 1 && argv[0].a_type == A_FLOAT;
        if (one_float && c->signal_offset > 0)
            return obj_float(r, argv[0].a_w.w_float);
        if (c->list) return call_gimme(r, c->list, &s_list, argc, argv);
        if (const Method *m = find_method(c, &s_list))
            return call_bound(r, *m, &s_list, argc, argv);
        if (argc == 0) return obj_bang(r);
        if (one_float) return obj_float(r, argv[0].a_w.w_float);
        if (argc == 1 && argv[0].a_type == A_SYMBOL)
            return obj_symbol(r, argv[0].a_w.w_symbol);
        return no_method(r, &s_list);
    }
    if (sel == &s_symbol) {
        if (argc > 0 && argv[0].a_type != A_SYMBOL) {
            err(cls_name(r) + ": message 'symbol': " +
                    arg_mismatch({A_SYMBOL}, argc, argv),
                r->obj);
            return;
        }
        return obj_symbol(r, argc > 0 ? argv[0].a_w.w_symbol : &s_);
    }
    if (const Method *m = find_method(c, sel))
        return call_bound(r, *m, sel, argc, argv);
    no_method(r, sel);
}

// A message to an extra inlet: signal inlets take none; message inlets pass
// what they accept on to their destination, renamed.
void inlet_message(ObjRec *r, int inlet, t_symbol *sel, int argc,
                   const t_atom *argv)
{
    t_inlet *in = r->inlets[inlet - 1].get();
    if (in->signal) {
        err(cls_name(r) + ": signal inlet " + std::to_string(inlet) +
                " takes no messages ('" + sel->s_name + "' ignored)",
            r->obj);
        return;
    }
    ObjRec *dest = rec_of(in->dest);
    if (!dest || !dest->live) dest = r;
    if (!in->from) return obj_message(dest, sel, argc, argv);
    bool ok = sel == in->from;
    if (!ok && in->from == &s_list)
        ok = sel == &s_float || sel == &s_bang;
    if (!ok && in->from == &s_float)
        ok = sel == &s_list && argc == 1 && argv[0].a_type == A_FLOAT;
    if (!ok) {
        err(cls_name(r) + ": inlet " + std::to_string(inlet) + " expects '" +
                in->from->s_name + "' but got '" + sel->s_name + "'",
            r->obj);
        return;
    }
    obj_message(dest, in->to ? in->to : sel, argc, argv);
}

void deliver(ObjRec *r, int inlet, t_symbol *sel, int argc,
             const t_atom *argv)
{
    if (!r || !r->live) return;
    Impl &rt = *r->rt;
    // A message from outside (a send, a queued message, a clock's output)
    // and everything it sets off share one budget of deliveries, so a loop
    // of connections with fan-out ends; each limit is reported once.
    if (rt.depth == 0) {
        rt.delivered = 0;
        rt.told_depth = rt.told_budget = false;
    }
    if (++rt.delivered > rt.opt.delivery_budget) {
        if (!rt.told_budget)
            err(cls_name(r) + ": message '" + sel->s_name + "' dropped: more than " +
                    std::to_string(rt.opt.delivery_budget) +
                    " deliveries for one message from outside (a loop of connections?); "
                    "the rest are dropped",
                r->obj);
        rt.told_budget = true;
        return;
    }
    if (rt.depth >= kMaxDepth) {
        if (!rt.told_depth)
            err(cls_name(r) + ": message '" + sel->s_name +
                    "' dropped: messages nested too deeply (a feedback loop?)",
                r->obj);
        rt.told_depth = true;
        return;
    }
    Busy busy(rt);
    rt.depth++;
    if (inlet == 0)
        obj_message(r, sel, argc, argv);
    else
        inlet_message(r, inlet, sel, argc, argv);
    rt.depth--;
}

// Sends from an outlet: the hook first, then every connection in the order
// made.  Connections are read by index on each step, so a callback that
// sends back into this object (or connects) cannot invalidate the walk.
void emit(t_outlet *o, t_symbol *hook_sel, t_symbol *sel, int argc,
          const t_atom *argv)
{
    if (!o || !o->owner) return;
    Impl &rt = *o->owner->rt;
    if (o->signal) {
        err(cls_name(o->owner) + ": message sent to a signal outlet",
            o->owner->obj);
        return;
    }
    if (rt.in_perform) {
        if (!rt.warned_perform_send)
            err(cls_name(o->owner) +
                    ": message sent from a perform routine; dropped",
                o->owner->obj);
        rt.warned_perform_send = true;
        return;
    }
    Busy busy(rt);
    if (rt.hook) rt.hook(o->owner->obj, o->index, hook_sel, argc, argv);
    for (std::size_t i = 0; i < o->conns.size(); i++) {
        Connection c = o->conns[i];
        deliver(c.to, c.inlet, sel, argc, argv);
    }
}

// Perform routines of the runtime itself: held floats, zeros and fan-in sums.
t_int *perform_hold(t_int *w)
{
    const t_float *field = reinterpret_cast<const t_float *>(w[1]);
    t_sample *out = reinterpret_cast<t_sample *>(w[2]);
    int n = static_cast<int>(w[3]);
    t_sample v = *field;
    for (int i = 0; i < n; i++) out[i] = v;
    return w + 4;
}

t_int *perform_zero(t_int *w)
{
    t_sample *out = reinterpret_cast<t_sample *>(w[1]);
    int n = static_cast<int>(w[2]);
    for (int i = 0; i < n; i++) out[i] = 0;
    return w + 3;
}

// out = ((s0 + s1) + s2) ... in the order of the sources.
t_int *perform_sum(t_int *w)
{
    t_sample *out = reinterpret_cast<t_sample *>(w[1]);
    int n = static_cast<int>(w[2]);
    int k = static_cast<int>(w[3]);
    const t_sample *s0 = reinterpret_cast<const t_sample *>(w[4]);
    for (int i = 0; i < n; i++) out[i] = s0[i];
    for (int j = 1; j < k; j++) {
        const t_sample *s = reinterpret_cast<const t_sample *>(w[4 + j]);
        for (int i = 0; i < n; i++) out[i] += s[i];
    }
    return w + 4 + k;
}

}  // namespace

// ---------------------------------------------------------------------
// Console

Impl *pbhost::current_runtime()
{
    Impl *rt = t_current;
    return rt ? rt : g_sole.load(std::memory_order_acquire);
}

void pbhost::console_line(pb::ConsoleLevel level, const std::string &text,
                          const void *object)
{
    Impl *rt = current_runtime();
    if (rt && rt->console) {
        rt->console(level, text, object);
        return;
    }
    if (level == pb::ConsoleLevel::error)
        std::fprintf(stderr, "error: %s\n", text.c_str());
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

namespace {

void vconsole(pb::ConsoleLevel level, const void *obj, const char *fmt,
              va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = fmt;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<std::size_t>(n));
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    console_line(level, text, obj);
}

}  // namespace

extern "C" {

void post(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vconsole(pb::ConsoleLevel::post, nullptr, fmt, ap);
    va_end(ap);
}

void error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vconsole(pb::ConsoleLevel::error, nullptr, fmt, ap);
    va_end(ap);
}

void pd_error(const void *x, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vconsole(pb::ConsoleLevel::error, x, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------
// Objects, inlets, outlets

void *pd_new(t_class *c)
{
    if (!c) return nullptr;
    auto *r = new ObjRec;
    r->cls = c;
    r->obj = static_cast<t_object *>(getbytes(c->size));
    r->obj->ob_class = c;
    r->obj->ob_host = r;
    if (Impl *rt = current_runtime()) {
        r->rt = rt;
        r->canvas = rt->current_canvas ? rt->current_canvas : &rt->default_canvas;
        rt->pending.push_back(r);
    }
    return r->obj;
}

t_inlet *inlet_new(t_object *owner, void *dest, t_symbol *s1, t_symbol *s2)
{
    ObjRec *r = rec_of(owner);
    if (!r) return nullptr;
    auto in = std::make_unique<t_inlet>();
    in->owner = r;
    in->signal = s1 == &s_signal;
    in->dest = static_cast<t_object *>(dest ? dest : owner);
    in->from = s1;
    in->to = s2;
    r->inlets.push_back(std::move(in));
    if (r->rt) r->rt->dirty = true;
    return r->inlets.back().get();
}

t_outlet *outlet_new(t_object *owner, t_symbol *type)
{
    ObjRec *r = rec_of(owner);
    if (!r) return nullptr;
    auto o = std::make_unique<t_outlet>();
    o->owner = r;
    o->index = static_cast<int>(r->outlets.size());
    o->signal = type == &s_signal;
    r->outlets.push_back(std::move(o));
    r->tapped.push_back(false);
    r->reused.push_back(false);
    if (!owner->ob_outlet) owner->ob_outlet = r->outlets.back().get();
    if (r->rt) r->rt->dirty = true;
    return r->outlets.back().get();
}

void outlet_bang(t_outlet *o) { emit(o, &s_bang, &s_bang, 0, nullptr); }

void outlet_float(t_outlet *o, t_float f)
{
    t_atom a;
    SETFLOAT(&a, f);
    emit(o, &s_float, &s_float, 1, &a);
}

void outlet_symbol(t_outlet *o, t_symbol *s)
{
    t_atom a;
    SETSYMBOL(&a, s ? s : &s_);
    emit(o, &s_symbol, &s_symbol, 1, &a);
}

void outlet_list(t_outlet *o, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 0) argc = 0;
    emit(o, &s_list, &s_list, argc, argv);
}

void outlet_anything(t_outlet *o, t_symbol *sel, int argc, t_atom *argv)
{
    if (argc < 0) argc = 0;
    if (!sel) sel = &s_;
    emit(o, sel, sel, argc, argv);
}

void *pd_findbyclass(t_symbol *name, t_class *c)
{
    Impl *rt = current_runtime();
    if (!rt || !name || c != garray_class) return nullptr;
    auto it = rt->arrays.find(name->s_name);
    return it == rt->arrays.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------
// Clocks

t_clock *clock_new(void *owner, t_method method)
{
    auto *c = new t_clock;
    c->owner = owner;
    c->fn = method;
    c->context = memory_context();
    c->rt = current_runtime();
    if (c->rt) c->rt->clocks.insert(c);
    return c;
}

void clock_unset(t_clock *c)
{
    if (!c || !c->armed) return;
    c->armed = false;
    if (c->rt) {
        auto &a = c->rt->armed;
        auto it = std::find(a.begin(), a.end(), c);
        if (it != a.end()) {
            *it = a.back();
            a.pop_back();
        }
    }
}

void clock_delay(t_clock *c, double ms)
{
    if (!c || !c->rt) return;
    Impl &rt = *c->rt;
    if (!(ms > 0)) ms = 0;  // negative and NaN delays mean "now"
    c->due = rt.now + ms;
    c->seq = ++rt.clock_seq;
    if (!c->armed) {
        c->armed = true;
        rt.armed.push_back(c);
    }
}

void clock_free(t_clock *c)
{
    if (!c) return;
    clock_unset(c);
    if (c->rt) c->rt->clocks.erase(c);
    delete c;
}

double clock_getsystime(void)
{
    Impl *rt = current_runtime();
    return rt ? rt->now : 0;
}

// Logical time runs in samples: a block starts at k * block samples, shown in
// ms as that count times 1000 / sr with one rounding.  Two times on the
// sample grid (block starts, clocks armed from them by whole samples) are
// turned back into their exact sample counts and their difference converted
// once, so whole blocks apart is exactly that many blocks' worth of ms:
// 150 blocks of 64 at 48 kHz are 200 ms, not 200.00000000000011.
double clock_gettimesince(double then)
{
    Impl *rt = current_runtime();
    if (!rt) return -then;
    const double per_ms = static_cast<double>(rt->opt.sample_rate) / 1000.0;
    const double a = rt->now * per_ms, b = then * per_ms;
    const double ra = std::nearbyint(a), rb = std::nearbyint(b);
    if (std::fabs(a - ra) < 1e-6 && std::fabs(b - rb) < 1e-6)
        return (ra - rb) * 1000.0 / static_cast<double>(rt->opt.sample_rate);
    return rt->now - then;
}

// ---------------------------------------------------------------------
// Signal chain

void dsp_add(t_perfroutine routine, int n, ...)
{
    Impl *rt = current_runtime();
    if (!rt || !rt->building || !routine || n < 0) {
        err("dsp_add called outside a \"dsp\" method; ignored");
        return;
    }
    auto &w = rt->words;
    w.push_back(reinterpret_cast<t_int>(routine));
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++) w.push_back(va_arg(ap, t_int));
    va_end(ap);
}

t_float sys_getsr(void)
{
    Impl *rt = current_runtime();
    return rt ? rt->opt.sample_rate : 44100.0f;
}

// ---------------------------------------------------------------------
// Canvases and files

t_canvas *canvas_getcurrent(void)
{
    static t_canvas fallback{"."};
    Impl *rt = current_runtime();
    if (!rt) return &fallback;
    return rt->current_canvas ? rt->current_canvas : &rt->default_canvas;
}

int canvas_makefilename(const t_canvas *c, const char *name, char *buf,
                        int size)
{
    if (!buf || size <= 0) return 0;
    if (!name) name = "";
    std::string out;
    if (name[0] == '/' || !c || c->dir.empty())
        out = name;
    else
        out = c->dir + "/" + name;
    if (out.size() + 1 > static_cast<std::size_t>(size)) {
        buf[0] = '\0';
        return 0;
    }
    std::memcpy(buf, out.c_str(), out.size() + 1);
    return 1;
}

int canvas_open(const t_canvas *c, const char *name, const char *ext,
                char *dirresult, char **nameresult, unsigned int size, int)
{
    if (!name || !dirresult || !nameresult || size == 0) return -1;
    std::string file = std::string(name) + (ext ? ext : "");
    std::vector<std::string> dirs;
    if (name[0] == '/') {
        dirs.push_back("");
    } else {
        dirs.push_back(c ? c->dir : std::string("."));
        if (Impl *rt = current_runtime())
            for (const auto &d : rt->search_paths) dirs.push_back(d);
    }
    for (const std::string &dir : dirs) {
        std::string full = dir.empty() ? file : dir + "/" + file;
        std::size_t slash = full.rfind('/');
        // The result is "folder\0name"; a folder of "/" needs one more byte.
        std::size_t need = full.size() + 1 + (slash == 0 ? 1 : 0);
        if (need > size) continue;
        // Opened without waiting (a FIFO with no writer would block the
        // runtime for good); only a regular file is read.
        int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            err(full + ": not a regular file (a FIFO, device or socket); not read");
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (slash == std::string::npos) {
            std::memcpy(dirresult, ".", 2);
            if (size < 2 + full.size() + 1) {
                ::close(fd);
                continue;
            }
            std::memcpy(dirresult + 2, full.c_str(), full.size() + 1);
            *nameresult = dirresult + 2;
        } else if (slash == 0) {
            dirresult[0] = '/';
            dirresult[1] = '\0';
            std::memcpy(dirresult + 2, full.c_str() + 1, full.size());
            *nameresult = dirresult + 2;
        } else {
            std::memcpy(dirresult, full.c_str(), full.size() + 1);
            dirresult[slash] = '\0';
            *nameresult = dirresult + slash + 1;
        }
        return fd;
    }
    return -1;
}

// ---------------------------------------------------------------------
// Named arrays

int garray_getfloatwords(t_garray *a, int *size, t_word **vec)
{
    if (!a || a->cls != garray_class) return 0;
    if (size) *size = static_cast<int>(a->size);
    if (vec) *vec = a->words;
    return 1;
}

}  // extern "C"

// ---------------------------------------------------------------------
// Runtime internals

t_canvas *pb::Runtime::Impl::canvas_for(const std::string &dir)
{
    std::string d = dir.empty() ? "." : dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    auto it = canvases.find(d);
    if (it != canvases.end()) return it->second.get();
    auto c = std::make_unique<t_canvas>();
    c->dir = d;
    return canvases.emplace(d, std::move(c)).first->second.get();
}

namespace {

// Whether an inlet (0: the first) takes a signal; false if there is none.
bool is_sig_inlet(const ObjRec *r, int inlet)
{
    if (inlet < 0 || inlet > static_cast<int>(r->inlets.size())) return false;
    if (inlet == 0) return r->cls->signal_offset >= 0;
    return r->inlets[inlet - 1]->signal;
}

// One connection from o to r is gone.
void forget_incoming(ObjRec *r, const t_outlet *o)
{
    auto it = std::find(r->incoming.begin(), r->incoming.end(), o);
    if (it != r->incoming.end()) {
        *it = r->incoming.back();
        r->incoming.pop_back();
    }
}

// Whether an object has a signal inlet or outlet.
bool has_signals(const ObjRec *r)
{
    for (int i = 0; i <= static_cast<int>(r->inlets.size()); i++)
        if (is_sig_inlet(r, i)) return true;
    for (const auto &o : r->outlets)
        if (o->signal) return true;
    return false;
}

// The signal inlets of an object, left to right, as inlet numbers.
std::vector<int> signal_inlets(const ObjRec *r)
{
    std::vector<int> v;
    for (int i = 0; i <= static_cast<int>(r->inlets.size()); i++)
        if (is_sig_inlet(r, i)) v.push_back(i);
    return v;
}

}  // namespace

void pb::Runtime::Impl::rebuild()
{
    dirty = false;
    words.clear();
    buffers.clear();
    signals.clear();
    signal_lists.clear();
    const int n = opt.block_size;
    zeros.assign(static_cast<std::size_t>(n), 0.0f);
    for (ObjRec *r : objects) {
        r->outvec.assign(r->outlets.size(), nullptr);
        std::fill(r->reused.begin(), r->reused.end(), false);
    }

    // Signal objects, and the signal connections between them.
    std::vector<ObjRec *> sig;
    std::unordered_set<ObjRec *> in_chain;
    for (ObjRec *r : objects)
        if (r->cls->dsp) {
            sig.push_back(r);
            in_chain.insert(r);
        } else if (has_signals(r) && warned_no_dsp.insert(r->cls).second) {
            err(cls_name(r) + ": a signal class without a \"dsp\" method: its objects "
                "are left out of the chain and their signal outlets stay zero");
        }
    struct Src {
        std::uint64_t seq;
        t_outlet *from;
    };
    std::map<std::pair<ObjRec *, int>, std::vector<Src>> sources;
    std::map<ObjRec *, int> indegree;
    std::map<ObjRec *, std::vector<ObjRec *>> succ;
    for (ObjRec *r : sig) indegree[r] = 0;
    for (ObjRec *r : sig)
        for (auto &o : r->outlets) {
            if (!o->signal) continue;
            for (const Connection &c : o->conns) {
                if (!in_chain.count(c.to) || !is_sig_inlet(c.to, c.inlet))
                    continue;
                sources[{c.to, c.inlet}].push_back(Src{c.seq, o.get()});
                succ[r].push_back(c.to);
                indegree[c.to]++;
            }
        }
    // Topological order; among the ready objects, the earliest created first.
    std::set<std::pair<std::uint64_t, ObjRec *>> ready;
    for (ObjRec *r : sig)
        if (indegree[r] == 0) ready.insert({r->index, r});
    std::vector<ObjRec *> order;
    while (!ready.empty()) {
        ObjRec *r = ready.begin()->second;
        ready.erase(ready.begin());
        order.push_back(r);
        for (ObjRec *s : succ[r])
            if (--indegree[s] == 0) ready.insert({s->index, s});
    }
    if (order.size() < sig.size()) {
        std::string names;
        for (ObjRec *r : sig)
            if (indegree[r] > 0) names += " " + cls_name(r);
        err("signal loop: these objects are left out of the chain:" + names);
    }
    std::unordered_set<ObjRec *> placed(order.begin(), order.end());

    // Consumers of each signal outlet among the placed objects.
    std::map<t_outlet *, int> consumers;
    for (auto &[key, list] : sources) {
        if (!placed.count(key.first)) continue;
        std::sort(list.begin(), list.end(),
                  [](const Src &a, const Src &b) { return a.seq < b.seq; });
        for (const Src &s : list)
            if (placed.count(s.from->owner)) consumers[s.from]++;
    }

    building = true;
    for (ObjRec *r : order) {
        std::vector<int> ins = signal_inlets(r);
        std::vector<t_sample *> invec;
        std::vector<bool> shareable;
        struct Pending {
            int kind;  // 0 none, 1 hold, 2 zero
            t_sample *buf;
        };
        std::vector<Pending> fills;
        std::vector<t_int> sum_words;
        for (int inlet : ins) {
            std::vector<t_sample *> from;
            std::vector<t_outlet *> from_outlets;
            auto it = sources.find({r, inlet});
            if (it != sources.end())
                for (const Src &s : it->second) {
                    if (!placed.count(s.from->owner)) continue;
                    t_sample *v = s.from->owner->outvec[s.from->index];
                    if (!v) continue;
                    from.push_back(v);
                    from_outlets.push_back(s.from);
                }
            Feed *feed = nullptr;
            for (Feed &f : feeds)
                if (f.rec == r && f.inlet == inlet) feed = &f;
            if (feed) from.push_back(feed->buf.data());
            if (from.empty()) {
                t_sample *buf;
                if (inlet == 0 && r->cls->signal_offset > 0) {
                    buf = new_buffer();
                    fills.push_back({1, buf});
                    shareable.push_back(true);
                } else if (opt.share_buffers) {
                    // Private zeros, refilled only if an output reuses them.
                    buf = new_buffer();
                    fills.push_back({2, buf});
                    shareable.push_back(true);
                } else {
                    buf = zeros.data();
                    fills.push_back({0, buf});
                    shareable.push_back(false);
                }
                invec.push_back(buf);
            } else if (from.size() == 1) {
                invec.push_back(from[0]);
                fills.push_back({0, from[0]});
                bool own = feed != nullptr;  // a feed buffer is refilled
                if (!own) {
                    t_outlet *o = from_outlets[0];
                    own = consumers[o] == 1 && !o->owner->tapped[o->index];
                }
                shareable.push_back(own);
            } else {
                t_sample *buf = new_buffer();
                sum_words.push_back(reinterpret_cast<t_int>(&perform_sum));
                sum_words.push_back(reinterpret_cast<t_int>(buf));
                sum_words.push_back(n);
                sum_words.push_back(static_cast<t_int>(from.size()));
                for (t_sample *v : from)
                    sum_words.push_back(reinterpret_cast<t_int>(v));
                invec.push_back(buf);
                fills.push_back({0, buf});
                shareable.push_back(true);
            }
        }
        // Outputs: output j may take the memory of input j.
        std::vector<t_sample *> outvec;
        std::vector<bool> taken(invec.size(), false);
        for (std::size_t j = 0; j < r->outlets.size(); j++) {
            if (!r->outlets[j]->signal) continue;
            std::size_t k = outvec.size();
            t_sample *v = nullptr;
            if (opt.share_buffers && k < invec.size() && shareable[k] &&
                !taken[k]) {
                v = invec[k];
                taken[k] = true;
                // Mark the source outlet whose memory is reused.
                auto it = sources.find({r, ins[k]});
                if (it != sources.end())
                    for (const Src &s : it->second)
                        if (placed.count(s.from->owner) &&
                            s.from->owner->outvec[s.from->index] == v)
                            s.from->owner->reused[s.from->index] = true;
            } else {
                v = new_buffer();
            }
            outvec.push_back(v);
            r->outvec[j] = v;
        }
        // Routines that prepare the inputs, then the object's own.
        for (std::size_t k = 0; k < fills.size(); k++) {
            if (fills[k].kind == 1) {
                words.push_back(reinterpret_cast<t_int>(&perform_hold));
                words.push_back(reinterpret_cast<t_int>(
                    reinterpret_cast<char *>(r->obj) + r->cls->signal_offset));
                words.push_back(reinterpret_cast<t_int>(fills[k].buf));
                words.push_back(n);
            } else if (fills[k].kind == 2 && taken[k]) {
                words.push_back(reinterpret_cast<t_int>(&perform_zero));
                words.push_back(reinterpret_cast<t_int>(fills[k].buf));
                words.push_back(n);
            }
        }
        words.insert(words.end(), sum_words.begin(), sum_words.end());
        auto &list = signal_lists.emplace_back();
        for (t_sample *v : invec) {
            signals.push_back(t_signal{n, v, opt.sample_rate});
            list.push_back(&signals.back());
        }
        for (t_sample *v : outvec) {
            signals.push_back(t_signal{n, v, opt.sample_rate});
            list.push_back(&signals.back());
        }
        list.push_back(nullptr);
        call_dsp(r, list.data());
    }
    building = false;
    free_retired();
}

void pb::Runtime::Impl::run_pass()
{
    const int n = opt.block_size;
    for (Feed &f : feeds)
        if (f.fn) f.fn(f.buf.data(), n);
    in_perform = true;
    memory_set_in_perform(true);
    t_int *w = words.data();
    t_int *end = w + words.size();
    while (w < end) w = reinterpret_cast<t_perfroutine>(*w)(w);
    memory_set_in_perform(false);
    in_perform = false;
}

void pb::Runtime::Impl::fire_clocks(double end)
{
    for (;;) {
        t_clock *next = nullptr;
        for (t_clock *c : armed)
            if (c->due < end &&
                (!next || c->due < next->due ||
                 (c->due == next->due && c->seq < next->seq)))
                next = c;
        if (!next) break;
        clock_unset(next);
        now = next->due;
        call_clock(next);
    }
    now = end;
}

// ---------------------------------------------------------------------
// The embedding API

namespace pb {

namespace {

void update_sole()
{
    g_sole.store(g_live.size() == 1 ? g_live[0] : nullptr, std::memory_order_release);
}

}  // namespace

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>())
{
    if (options.block_size < 1) options.block_size = 1;
    if (!(options.sample_rate > 0)) options.sample_rate = 44100.0f;
    if (options.message_queue < 1) options.message_queue = 1;
    impl_->opt = options;
    // The queue holds a power of two of slots, at least the number asked.
    std::uint64_t slots = 1;
    while (slots < static_cast<std::uint64_t>(options.message_queue)) slots <<= 1;
    impl_->queue = std::make_unique<Queued[]>(slots);
    for (std::uint64_t i = 0; i < slots; i++)
        impl_->queue[i].seq.store(i, std::memory_order_relaxed);
    impl_->queue_mask = slots - 1;
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.push_back(impl_.get());
    update_sole();
}

Runtime::~Runtime()
{
    Enter in(impl_.get());
    while (!impl_->objects.empty()) destroy(impl_->objects.back()->obj);
    impl_->reap();
    // Clocks a plug-in never freed are disarmed and left to it.
    for (t_clock *c : impl_->clocks) {
        c->armed = false;
        c->rt = nullptr;
    }
    if (memory::checked() && !impl_->clocks.empty())
        console_line(ConsoleLevel::error,
                     std::to_string(impl_->clocks.size()) +
                         " clock(s) not freed by their objects",
                     nullptr);
    impl_->clocks.clear();
    impl_->armed.clear();
    impl_->free_retired();
    memory_runtime_ended(impl_.get());
    std::lock_guard<std::mutex> hold(g_live_lock);
    std::erase(g_live, impl_.get());
    update_sole();
}

Runtime::Scope::Scope(Runtime &rt) : saved_(t_current) { t_current = rt.impl_.get(); }
Runtime::Scope::~Scope() { t_current = saved_; }

float Runtime::sample_rate() const { return impl_->opt.sample_rate; }
int Runtime::block_size() const { return impl_->opt.block_size; }
void Runtime::set_share_buffers(bool on)
{
    impl_->opt.share_buffers = on;
    impl_->dirty = true;
}

void Runtime::add_plugin_dir(std::string dir)
{
    impl_->plugin_dirs.push_back(std::move(dir));
}
const std::vector<std::string> &Runtime::plugin_dirs() const { return impl_->plugin_dirs; }

bool Runtime::load_library(std::string_view name)
{
    Enter in(impl_.get());
    return load_library_named(std::string(name), impl_->plugin_dirs);
}

void Runtime::add_search_path(std::string dir)
{
    impl_->search_paths.push_back(std::move(dir));
}

void Runtime::set_console(ConsoleSink sink) { impl_->console = std::move(sink); }
void Runtime::set_outlet_hook(OutletHook hook) { impl_->hook = std::move(hook); }

t_object *Runtime::create(std::string_view class_name,
                          std::span<const t_atom> args, std::string patch_dir)
{
    Impl &im = *impl_;
    Enter in(&im);
    t_symbol *name = gensym(std::string(class_name).c_str());
    t_class *c = find_or_load_class(name, im.plugin_dirs);
    if (!c) return nullptr;
    if (!c->newmethod) {
        err(std::string(name->s_name) + ": class has no constructor");
        return nullptr;
    }
    int argc = static_cast<int>(args.size());
    Arg decoded[kMaxTypedArgs];
    bool gimme = c->newcodes.size() == 1 && c->newcodes[0] == A_GIMME;
    if (!gimme && !decode_args(c->newcodes, argc, args.data(), decoded)) {
        err(std::string(name->s_name) + ": creation " +
            arg_mismatch(c->newcodes, argc, args.data()));
        return nullptr;
    }
    t_canvas *saved_canvas = im.current_canvas;
    im.current_canvas = im.canvas_for(patch_dir);
    std::vector<ObjRec *> saved_pending;
    saved_pending.swap(im.pending);
    void *made;
    // Counted from before its constructor runs: another runtime deleting the
    // last other object of the class meanwhile must not take the blocks the
    // constructor is making for leftovers.
    memory_object_made(c->name->s_name);
    {
        ContextGuard g(c->name->s_name);
        if (gimme) {
            made = reinterpret_cast<GimmeNew>(
                reinterpret_cast<t_method>(c->newmethod))(
                name, argc, argc ? mut(args.data()) : nullptr);
        } else {
            made = call_new(c->newmethod, c->newcodes, decoded);
        }
    }
    im.current_canvas = saved_canvas;
    std::vector<ObjRec *> made_here;
    made_here.swap(im.pending);
    im.pending.swap(saved_pending);

    ObjRec *r = nullptr;
    for (ObjRec *p : made_here)
        if (p->obj == made) r = p;
    if (!made || !r) {
        if (made && !r)
            err(std::string(name->s_name) +
                ": constructor returned a record not made by pd_new");
        else
            err(std::string(name->s_name) + ": could not create the object");
        // Records made for a refused object are released here.
        if (!made)
            for (ObjRec *p : made_here) {
                freebytes(p->obj, p->cls->size);
                delete p;
            }
        memory_object_gone(c->name->s_name);
        return nullptr;
    }
    r->index = im.next_index++;
    r->live = true;
    r->born = im.queue_in.load(std::memory_order_acquire);
    r->pos = im.objects.insert(im.objects.end(), r);
    im.live.emplace(r->obj, r);
    if (r->cls != c) {  // a constructor that made a record of another class
        memory_object_gone(c->name->s_name);
        memory_object_made(r->cls->name->s_name);
    }
    if (c->dsp) im.dirty = true;
    return r->obj;
}

void Runtime::destroy(t_object *obj)
{
    Impl &im = *impl_;
    Enter in(&im);
    ObjRec *r = im.mine(obj);
    if (!r) {
        err("destroy: not a live object");
        return;
    }
    r->live = false;
    im.live.erase(obj);
    im.objects.erase(r->pos);
    im.feeds.erase(std::remove_if(im.feeds.begin(), im.feeds.end(),
                                  [&](const Feed &f) { return f.rec == r; }),
                   im.feeds.end());
    im.dirty = true;
    // Deleted from inside a delivery (an outlet hook, say): its methods may
    // still be on the stack, so the record goes when the runtime is idle.
    if (im.busy > 0) {
        im.doomed.push_back(r);
        return;
    }
    im.finish(r);
}

void Runtime::Impl::finish(ObjRec *r)
{
    if (r->cls->freemethod) call_plain(r, r->cls->freemethod);
    // A clock its destructor left armed would call into freed memory.
    for (std::size_t i = armed.size(); i-- > 0;)
        if (armed[i]->owner == r->obj) {
            clock_unset(armed[i]);
            err(std::string(r->cls->name->s_name) +
                ": deleted with a clock still armed; the clock is cancelled");
        }
    // Its connections, both ways, found through the connected objects alone.
    for (t_outlet *o : r->incoming)
        std::erase_if(o->conns, [&](const Connection &c) { return c.to == r; });
    for (auto &out : r->outlets)
        for (const Connection &c : out->conns)
            if (c.to != r) forget_incoming(c.to, out.get());
    freebytes(r->obj, r->cls->size);
    // Names are interned, so a class is known by its name's text pointer.
    const char *name = r->cls->name->s_name;
    delete r;
    memory_object_gone(name);
}

int Runtime::inlet_count(const t_object *obj) const
{
    ObjRec *r = rec_of(obj);
    return r ? 1 + static_cast<int>(r->inlets.size()) : 0;
}

int Runtime::outlet_count(const t_object *obj) const
{
    ObjRec *r = rec_of(obj);
    return r ? static_cast<int>(r->outlets.size()) : 0;
}

bool Runtime::is_signal_inlet(const t_object *obj, int inlet) const
{
    ObjRec *r = rec_of(obj);
    return r && is_sig_inlet(r, inlet);
}

bool Runtime::is_signal_outlet(const t_object *obj, int outlet) const
{
    ObjRec *r = rec_of(obj);
    if (!r || outlet < 0 || outlet >= static_cast<int>(r->outlets.size()))
        return false;
    return r->outlets[outlet]->signal;
}

std::string Runtime::class_name(const t_object *obj) const
{
    ObjRec *r = rec_of(obj);
    return r ? cls_name(r) : std::string();
}

bool Runtime::connect(t_object *from, int outlet, t_object *to, int inlet)
{
    Enter in(impl_.get());
    ObjRec *a = impl_->mine(from), *b = impl_->mine(to);
    if (!a || !b) {
        err("connect: not a live object");
        return false;
    }
    if (outlet < 0 || outlet >= outlet_count(from)) {
        err("connect: " + cls_name(a) + " has no outlet " +
            std::to_string(outlet));
        return false;
    }
    if (inlet < 0 || inlet >= inlet_count(to)) {
        err("connect: " + cls_name(b) + " has no inlet " +
            std::to_string(inlet));
        return false;
    }
    t_outlet *o = a->outlets[outlet].get();
    if (o->signal && !is_signal_inlet(to, inlet)) {
        err("connect: signal outlet " + std::to_string(outlet) + " of " +
            cls_name(a) + " cannot go to message inlet " +
            std::to_string(inlet) + " of " + cls_name(b));
        return false;
    }
    for (const Connection &c : o->conns)
        if (c.to == b && c.inlet == inlet) {
            err("connect: already connected");
            return false;
        }
    o->conns.push_back(Connection{b, inlet, ++impl_->conn_seq});
    b->incoming.push_back(o);
    if (o->signal) impl_->dirty = true;
    return true;
}

bool Runtime::disconnect(t_object *from, int outlet, t_object *to, int inlet)
{
    ObjRec *a = impl_->mine(from), *b = impl_->mine(to);
    if (!a || !b || outlet < 0 || outlet >= outlet_count(from)) return false;
    t_outlet *o = a->outlets[outlet].get();
    for (auto it = o->conns.begin(); it != o->conns.end(); ++it)
        if (it->to == b && it->inlet == inlet) {
            o->conns.erase(it);
            forget_incoming(b, o);
            if (o->signal) impl_->dirty = true;
            return true;
        }
    return false;
}

void Runtime::send(t_object *to, int inlet, t_symbol *sel,
                   std::span<const t_atom> args)
{
    Enter in(impl_.get());
    ObjRec *r = impl_->mine(to);
    if (!r) {
        err("send: not a live object");
        return;
    }
    if (inlet < 0 || inlet >= inlet_count(to)) {
        err("send: " + cls_name(r) + " has no inlet " + std::to_string(inlet));
        return;
    }
    deliver(r, inlet, sel ? sel : &s_bang, static_cast<int>(args.size()),
            args.data());
}

void Runtime::send(t_object *to, int inlet, std::string_view sel,
                   std::span<const t_atom> args)
{
    send(to, inlet, gensym(std::string(sel).c_str()), args);
}

void Runtime::send_bang(t_object *to, int inlet)
{
    send(to, inlet, &s_bang, {});
}

void Runtime::send_float(t_object *to, int inlet, float f)
{
    t_atom a = atom(f);
    send(to, inlet, &s_float, std::span<const t_atom>(&a, 1));
}

void Runtime::send_list(t_object *to, int inlet, std::span<const t_atom> args)
{
    send(to, inlet, &s_list, args);
}

void Runtime::feed(t_object *to, int inlet, SignalFeeder feeder)
{
    Impl &im = *impl_;
    Enter in(&im);
    ObjRec *r = im.mine(to);
    if (!r || !is_signal_inlet(to, inlet)) {
        err("feed: inlet " + std::to_string(inlet) + " is not a signal inlet");
        return;
    }
    auto it = std::find_if(im.feeds.begin(), im.feeds.end(), [&](const Feed &f) {
        return f.rec == r && f.inlet == inlet;
    });
    if (!feeder) {
        if (it != im.feeds.end()) im.feeds.erase(it);
        im.dirty = true;
        return;
    }
    if (it != im.feeds.end()) {
        it->fn = std::move(feeder);
        return;  // same buffer: the chain stays as it is
    }
    im.feeds.push_back(Feed{r, inlet, std::move(feeder),
                            std::vector<t_sample>(
                                static_cast<std::size_t>(im.opt.block_size))});
    im.dirty = true;
}

const t_sample *Runtime::signal_out(const t_object *from, int outlet)
{
    Impl &im = *impl_;
    ObjRec *r = rec_of(from);
    if (!r || !is_signal_outlet(from, outlet)) return nullptr;
    // An outlet read from outside keeps its own memory from the next
    // rebuild on.
    if (!r->tapped[outlet]) {
        r->tapped[outlet] = true;
        if (r->reused[outlet]) im.dirty = true;
    }
    if (outlet < static_cast<int>(r->outvec.size()) && r->outvec[outlet])
        return r->outvec[outlet];
    im.zeros.resize(static_cast<std::size_t>(im.opt.block_size), 0.0f);
    return im.zeros.data();
}

void Runtime::run_blocks(int n, const std::function<void()> &after_pass)
{
    Impl &im = *impl_;
    Enter in(&im);
    for (int i = 0; i < n; i++) {
        im.now = im.block_time(im.blocks);
        im.deliver_queued();
        if (im.dirty) im.rebuild();
        im.run_pass();
        if (after_pass) after_pass();
        im.blocks++;
        im.fire_clocks(im.block_time(im.blocks));
    }
}

void Runtime::rebuild()
{
    Enter in(impl_.get());
    impl_->rebuild();
}
double Runtime::now_ms() const { return impl_->now; }
std::uint64_t Runtime::blocks_run() const { return impl_->blocks; }

bool Runtime::queue_message(t_object *to, int inlet, t_symbol *sel,
                            std::span<const t_atom> args)
{
    Impl &im = *impl_;
    if (args.size() > static_cast<std::size_t>(max_queued_atoms)) return false;
    std::uint64_t pos = im.queue_in.load(std::memory_order_relaxed);
    Queued *q;
    for (;;) {
        q = &im.queue[pos & im.queue_mask];
        std::uint64_t seq = q->seq.load(std::memory_order_acquire);
        if (seq == pos) {
            if (im.queue_in.compare_exchange_weak(pos, pos + 1,
                                                  std::memory_order_relaxed))
                break;
        } else if (seq < pos) {
            return false;  // full: the slot still holds an undelivered message
        } else {
            pos = im.queue_in.load(std::memory_order_relaxed);
        }
    }
    q->to = to;
    q->inlet = inlet;
    q->sel = sel ? sel : &s_bang;
    q->argc = static_cast<int>(args.size());
    std::copy(args.begin(), args.end(), q->argv);
    q->seq.store(pos + 1, std::memory_order_release);
    return true;
}

bool Runtime::queue_message(t_object *to, int inlet, std::string_view sel,
                            std::span<const t_atom> args)
{
    return queue_message(to, inlet, gensym(std::string(sel).c_str()), args);
}

void Runtime::Impl::deliver_queued()
{
    // Only what was queued before this block began; later messages (also
    // those sent meanwhile by the methods called here) wait for the next.
    const std::uint64_t until = queue_in.load(std::memory_order_acquire);
    while (queue_out < until) {
        Queued &q = queue[queue_out & queue_mask];
        if (q.seq.load(std::memory_order_acquire) != queue_out + 1)
            break;  // claimed but still being written: next block
        t_object *to = q.to;
        int inlet = q.inlet;
        t_symbol *sel = q.sel;
        int argc = q.argc;
        t_atom argv[max_queued_atoms];
        std::copy(q.argv, q.argv + argc, argv);
        const std::uint64_t pos = queue_out++;
        q.seq.store(pos + queue_mask + 1, std::memory_order_release);
        // Queued before the object now at that address was made: its own
        // object is gone.
        ObjRec *r = mine(to);
        if (!r || pos < r->born) {
            err(std::string("queued message '") + sel->s_name +
                "' dropped: its object was deleted");
            continue;
        }
        if (inlet < 0 || inlet > static_cast<int>(r->inlets.size())) {
            err("queued message: " + cls_name(r) + " has no inlet " +
                std::to_string(inlet));
            continue;
        }
        deliver(r, inlet, sel, argc, argv);
    }
}

ArrayView Runtime::array_create(std::string_view name, int size)
{
    Impl &im = *impl_;
    Enter in(&im);
    if (size > max_array_size) {
        err("array " + std::string(name) + ": " + std::to_string(size) +
            " elements is more than the limit of " + std::to_string(max_array_size));
        return {};
    }
    const std::size_t n = static_cast<std::size_t>(size < 0 ? 0 : size);
    std::string key(name);
    auto &slot = im.arrays[key];
    if (!slot) {
        slot = std::make_unique<t_garray>();
        slot->cls = garray_class;
        slot->name = key;
    } else if (slot->size == n) {
        return {slot->words, n};
    }
    // A new block (calloc: zeros, and pages untouched until used); the old
    // one stays readable until the chain is rebuilt.
    auto *words = static_cast<t_word *>(std::calloc(n ? n : 1, sizeof(t_word)));
    if (!words) {
        err("array " + key + ": out of memory for " + std::to_string(n) + " elements");
        if (!slot->words) im.arrays.erase(key);
        return {};
    }
    if (slot->words) {
        std::copy(slot->words, slot->words + std::min(n, slot->size), words);
        im.retired_words.push_back(slot->words);
    }
    slot->words = words;
    slot->size = n;
    im.dirty = true;  // dsp methods fetch their arrays again
    return {words, n};
}

ArrayView Runtime::array_data(std::string_view name)
{
    auto it = impl_->arrays.find(std::string(name));
    if (it == impl_->arrays.end()) return {};
    return {it->second->words, it->second->size};
}

void Runtime::array_delete(std::string_view name)
{
    Impl &im = *impl_;
    auto it = im.arrays.find(std::string(name));
    if (it == im.arrays.end()) return;
    im.retired_words.push_back(it->second->words);
    it->second->words = nullptr;
    it->second->size = 0;
    im.retired_arrays.push_back(std::move(it->second));
    im.arrays.erase(it);
    im.dirty = true;
}

}  // namespace pb
