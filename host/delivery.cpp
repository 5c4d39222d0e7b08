// delivery.cpp: objects, their inlets and outlets, and message delivery.
// A message to an object's first inlet is dispatched by its class's methods
// (with the bang/float/list fallbacks), one to a later inlet is passed on as
// that inlet says; an outlet hands a message to the outlet hook and then to
// every connection depth-first, in the order made.  Delivery is re-entrant
// and bounded (nesting, and a budget per message from outside); objects
// deleted during a delivery are released once the runtime is idle
// (finish), detaching only their own connections and clocks.  Queued
// messages from other threads are delivered here at the start of a block.
#include "runtime_impl.hpp"

#include <algorithm>
#include <cstring>

using namespace pbhost;

namespace {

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

}  // namespace

namespace pbhost {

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

// One connection from o to r is gone.
void forget_incoming(ObjRec *r, const t_outlet *o)
{
    auto it = std::find(r->incoming.begin(), r->incoming.end(), o);
    if (it != r->incoming.end()) {
        *it = r->incoming.back();
        r->incoming.pop_back();
    }
}

}  // namespace pbhost

// ---------------------------------------------------------------------
// Objects, inlets, outlets

extern "C" {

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

}  // extern "C"

void pb::Runtime::Impl::finish(ObjRec *r)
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

void pb::Runtime::Impl::deliver_queued()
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
