// chain.cpp: the signal chain.  A rebuild orders the signal objects by
// their signal connections (ties in creation order; objects in a loop left
// out with an error), gives every inlet its vector (a connection's, a sum of
// several in connection order plus a feed, a held float or zeros), lets an
// output reuse an input's memory where nothing else reads it, and calls each
// dsp method, which registers its perform routines with dsp_add.  A signal
// pass runs the feeds, then every routine in order, without allocating or
// locking.
#include "runtime_impl.hpp"

#include <algorithm>
#include <cstdarg>
#include <map>
#include <set>

using namespace pbhost;

namespace {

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

extern "C" {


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

}  // extern "C"

namespace pbhost {

// Whether an inlet (0: the first) takes a signal; false if there is none.
bool is_sig_inlet(const ObjRec *r, int inlet)
{
    if (inlet < 0 || inlet > static_cast<int>(r->inlets.size())) return false;
    if (inlet == 0) return r->cls->signal_offset >= 0;
    return r->inlets[inlet - 1]->signal;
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
static std::vector<int> signal_inlets(const ObjRec *r)
{
    std::vector<int> v;
    for (int i = 0; i <= static_cast<int>(r->inlets.size()); i++)
        if (is_sig_inlet(r, i)) v.push_back(i);
    return v;
}

}  // namespace pbhost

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

