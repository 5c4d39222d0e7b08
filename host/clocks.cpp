// clocks.cpp: clocks and logical time.  Logical time runs in samples from
// the runtime's start; a clock armed with clock_delay is due that many ms
// after the current logical time and fires after the signal pass of the
// block it falls in, in order of due time (ties in arming order), with the
// logical time set to its due time.  Clocks belong to the runtime that was
// current when they were made.
#include "runtime_impl.hpp"

#include <algorithm>
#include <cmath>

using namespace pbhost;

extern "C" {


t_clock *clock_new(void *owner, t_method method)
{
    auto *c = new t_clock;
    c->owner = owner;
    c->fn = method;
    c->context = memory_context();
    c->rt = current_runtime();
    if (c->rt) {
        c->rt->clocks.insert(c);
        // Room for every clock to be armed at once, so that arming one in a
        // signal pass (a report of dudi~, say) never allocates.
        c->rt->armed.reserve(c->rt->clocks.size());
    }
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

}  // extern "C"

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
