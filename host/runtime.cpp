// runtime.cpp: the embedding API (pb::Runtime).  A Runtime owns objects,
// connections, feeds, clocks, arrays and logical time; each of its calls
// makes it the calling thread's current runtime for the call's length (the
// plug-in functions called inside act on it), and the live runtimes are
// known so that a thread outside any call can fall back on the only one.
// Creating an object finds or loads its class (classes.cpp), runs its
// constructor in a fresh record and counts it for the leak report;
// run_blocks delivers queued messages, rebuilds the chain when needed, runs
// the pass and fires the due clocks.
#include "runtime_impl.hpp"

#include <algorithm>
#include <mutex>

using namespace pbhost;

namespace {

// Live runtimes, for the fallback of a thread outside any call.
std::mutex g_live_lock;
std::vector<Impl *> g_live;             // guarded by g_live_lock
std::atomic<Impl *> g_sole{nullptr};    // g_live[0] while it is the only one

}  // namespace

// Each thread has its own pointer, set by Enter and Scope. constinit makes the initial null a
// compile-time constant, so no thread has to run an initialiser before reading it.
thread_local constinit Impl *pbhost::t_current = nullptr;

// The thread's own runtime wins, and the shared fallback is read only when there is none. The
// result is null when no runtime is live, and also when several are, since none of them could be
// picked; callers must handle that.
Impl *pbhost::current_runtime()
{
    Impl *rt = t_current;
    return rt ? rt : g_sole.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------
// The embedding API

namespace pb {

namespace {

// Call with g_live_lock held, after each change to g_live. The release store pairs with the
// acquire load in current_runtime, so a thread that sees the pointer also sees the finished
// runtime behind it. When a second runtime starts, the fallback becomes null; when one of the two
// ends, the survivor takes its place again.
void update_sole()
{
    g_sole.store(g_live.size() == 1 ? g_live[0] : nullptr, std::memory_order_release);
}

}  // namespace

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>())
{
    if (options.block_size < 1) options.block_size = 1;
    // Written as a negated comparison so that NaN, which fails every ordering test, also falls
    // back to the default along with zero and negative rates.
    if (!(options.sample_rate > 0)) options.sample_rate = 44100.0f;
    if (options.message_queue < 1) options.message_queue = 1;
    impl_->opt = options;
    // The queue holds a power of two of slots, at least the number asked.
    std::uint64_t slots = 1;
    while (slots < static_cast<std::uint64_t>(options.message_queue)) slots <<= 1;
    impl_->queue = std::make_unique<Queued[]>(slots);
    // A slot whose seq equals a queue position is free for the message at that position, so slot i
    // starts out ready for position i. queue_message relies on this numbering.
    for (std::uint64_t i = 0; i < slots; i++)
        impl_->queue[i].seq.store(i, std::memory_order_relaxed);
    // With a power of two the mask does the work of a modulo: asking for 300 messages gives 512
    // slots and mask 511, so position 513 lands in slot 1.
    impl_->queue_mask = slots - 1;
    // Registered last, so that another thread using the fallback never gets a runtime whose queue
    // is still being built.
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.push_back(impl_.get());
    update_sole();
}

Runtime::~Runtime()
{
    // Code run by the objects' destruction must act on this runtime, even when several are live.
    // The loop takes the newest object each time, and ends because destroy takes the object off
    // the list at once.
    Enter in(impl_.get());
    while (!impl_->objects.empty()) destroy(impl_->objects.back()->obj);
    impl_->reap();
    // Clocks a plug-in never freed are disarmed and left to it.
    for (t_clock *c : impl_->clocks) {
        // The t_clock memory outlives this runtime, so it must not stay armed or keep a pointer to
        // it.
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
    // Has to happen inside the destructor's body: impl_ is freed only after the body ends, so by
    // then the fallback no longer names it.
    std::erase(g_live, impl_.get());
    update_sole();
}

// The previous runtime is kept in the guard, so scopes can nest. They must end in reverse order
// and on the thread that made them, because t_current is per thread.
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
    // A signature of just A_GIMME receives the class name and the raw atoms. Any other signature
    // has its arguments decoded to match newcodes first, and a mismatch ends the call before
    // anything has been counted or swapped.
    bool gimme = c->newcodes.size() == 1 && c->newcodes[0] == A_GIMME;
    if (!gimme && !decode_args(c->newcodes, argc, args.data(), decoded)) {
        err(std::string(name->s_name) + ": creation " +
            arg_mismatch(c->newcodes, argc, args.data()));
        return nullptr;
    }
    t_canvas *saved_canvas = im.current_canvas;
    im.current_canvas = im.canvas_for(patch_dir);
    std::vector<ObjRec *> saved_pending;
    // Sets aside records collected by a create that may be running further out, so that after the
    // constructor im.pending holds only what this one made. The outer list is swapped back in
    // below.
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

    // A constructor may leave more than one record; the one that becomes the object is the one
    // whose address it returned.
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
        // Balances the count taken before the constructor ran; without it a refused object would
        // remain counted as alive.
        memory_object_gone(c->name->s_name);
        return nullptr;
    }
    r->index = im.next_index++;
    r->live = true;
    // Queue positions below this value were claimed before the object went live. The mark can tell
    // such messages from ones meant for this object, even if its address was used by an earlier
    // one.
    r->born = im.queue_in.load(std::memory_order_acquire);
    // The record keeps its own place in the list, so destroy can erase it without a search. The
    // container must therefore keep iterators valid while other objects come and go.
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
    // Set before the deferred return as well, so the chain is rebuilt without this object before
    // the next pass, whichever way its record is released.
    im.dirty = true;
    // Deleted from inside a delivery (an outlet hook, say): its methods may
    // still be on the stack, so the record goes when the runtime is idle.
    if (im.busy > 0) {
        im.doomed.push_back(r);
        return;
    }
    im.finish(r);
}

int Runtime::inlet_count(const t_object *obj) const
{
    ObjRec *r = rec_of(obj);
    // The first inlet is not in r->inlets, hence the added one: two entries there mean three
    // inlets, numbered 0 to 2. An object without a record has none.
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
    // Only the same outlet to the same inlet of the same object counts as a duplicate. Several
    // outlets may share an inlet, and one outlet may reach several inlets of an object.
    for (const Connection &c : o->conns)
        if (c.to == b && c.inlet == inlet) {
            err("connect: already connected");
            return false;
        }
    o->conns.push_back(Connection{b, inlet, ++impl_->conn_seq});
    // A connection is recorded at both ends, and disconnect must undo both. A message connection
    // leaves the signal chain as it was, so only a signal one asks for a rebuild.
    b->incoming.push_back(o);
    if (o->signal) impl_->dirty = true;
    return true;
}

// Unlike connect, this reports a bad object, index or missing connection by its result alone, with
// no console line.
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
    // The span points at a local atom, which is enough because the message is delivered before
    // send returns.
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
    // An inlet has at most one feed, so a second call for it replaces the feeder and does not add
    // another.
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
    // An object created since the last rebuild may have no vectors yet, so the size is checked
    // before the entry; it then reads as a block of zeros.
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
        // Time is computed from the block count and not summed up step by step, so rounding errors
        // do not build up over a long run.
        im.now = im.block_time(im.blocks);
        // Delivered before the dirty test, so a change to the graph caused by a queued message is
        // already in the chain for this block's pass.
        im.deliver_queued();
        if (im.dirty) im.rebuild();
        im.run_pass();
        if (after_pass) after_pass();
        im.blocks++;
        // The count has moved on by now, so clocks due within the block just run fire here. At
        // 48000 Hz with 64 samples, the first block covers clocks due up to about 1.33 ms.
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
    // Only a first guess at the position: the exchange below confirms it, so no ordering is needed
    // here.
    std::uint64_t pos = im.queue_in.load(std::memory_order_relaxed);
    Queued *q;
    for (;;) {
        q = &im.queue[pos & im.queue_mask];
        std::uint64_t seq = q->seq.load(std::memory_order_acquire);
        // The slot is free for this position. With 256 slots, position 256 maps to slot 0, whose
        // seq became 1 when message 0 was written; until it reaches 256 the slot counts as full.
        if (seq == pos) {
            // Success makes the slot this thread's alone until the store to seq below. On failure,
            // which the weak form also allows without a rival, pos is reloaded and the loop tries
            // again.
            if (im.queue_in.compare_exchange_weak(pos, pos + 1,
                                                  std::memory_order_relaxed))
                break;
        } else if (seq < pos) {
            return false;  // full: the slot still holds an undelivered message
        } else {
            // Another thread has already taken this position, so start over from the current one.
            pos = im.queue_in.load(std::memory_order_relaxed);
        }
    }
    q->to = to;
    q->inlet = inlet;
    q->sel = sel ? sel : &s_bang;
    q->argc = static_cast<int>(args.size());
    std::copy(args.begin(), args.end(), q->argv);
    // Must come after all the fields are written: the release store is what publishes the message,
    // and an earlier one would let the reader see a half-filled slot.
    q->seq.store(pos + 1, std::memory_order_release);
    return true;
}

bool Runtime::queue_message(t_object *to, int inlet, std::string_view sel,
                            std::span<const t_atom> args)
{
    return queue_message(to, inlet, gensym(std::string(sel).c_str()), args);
}

}  // namespace pb
