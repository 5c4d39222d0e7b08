// dudi_fixture.h: a runtime with dudi~ loaded, its console lines and outlet
// messages collected, and signal generators for its inputs.
#ifndef PATCHBAY_TESTS_ONSET_DUDI_FIXTURE_H
#define PATCHBAY_TESTS_ONSET_DUDI_FIXTURE_H

#include "host/runtime.hpp"
#include "onset/dudi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct DudiRun {
    struct Line {
        pb::ConsoleLevel level;
        std::string text;
    };
    struct Msg {
        int outlet;
        std::vector<float> v;
        double ms;
    };
    std::unique_ptr<pb::Runtime> rt;
    std::vector<Line> console;
    std::vector<Msg> out;

    explicit DudiRun(int block = 64, float sr = 44100)
    {
        pb::Options o;
        o.sample_rate = sr;
        o.block_size = block;
        rt = std::make_unique<pb::Runtime>(o);
        rt->add_plugin_dir(PB_PLUGIN_DIR);
        rt->set_console([this](pb::ConsoleLevel l, std::string_view t,
                               const void *) {
            console.push_back({l, std::string(t)});
        });
        rt->set_outlet_hook([this](t_object *, int outlet, t_symbol *, int argc,
                                   const t_atom *argv) {
            Msg m{outlet, {}, rt->now_ms()};
            for (int i = 0; i < argc; i++)
                m.v.push_back(argv[i].a_w.w_float);
            out.push_back(m);
        });
    }

    dudi_object *make(const std::vector<t_atom> &args = {},
                      std::string dir = ".")
    {
        return (dudi_object *)rt->create("dudi~", args, dir);
    }
    t_object *obj(dudi_object *x) { return &x->x_obj; }

    // Feeds input i (its inlet) with f(sample index from the start).
    void feed(dudi_object *x, int input, std::function<float(long)> f)
    {
        auto pos = std::make_shared<long>(0);
        rt->feed(obj(x), input, [f, pos](t_sample *s, int n) {
            for (int k = 0; k < n; k++)
                s[k] = f((*pos)++);
        });
    }

    void send(dudi_object *x, const char *sel, const std::vector<t_atom> &a = {})
    {
        rt->send(obj(x), 0, sel, a);
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> v;
        for (const Line &l : console)
            v.push_back(l.text);
        return v;
    }
    // The attack lists (rightmost outlet) of object x with ninputs inputs.
    std::vector<Msg> attacks(int ninputs) const
    {
        std::vector<Msg> v;
        for (const Msg &m : out)
            if (m.outlet == ninputs)
                v.push_back(m);
        return v;
    }
    void clear()
    {
        console.clear();
        out.clear();
    }
};

// Silence until `at`, then a sine of freq Hz (amplitude amp) for `len`
// samples (forever when len < 0).
inline std::function<float(long)> tone_at(long at, double freq, double amp,
                                          long len = -1, double sr = 44100)
{
    return [=](long i) -> float {
        if (i < at || (len >= 0 && i >= at + len))
            return 0.0f;
        return (float)(amp * std::sin(2 * M_PI * freq * (double)(i - at) / sr));
    };
}

// Deterministic white noise in [-amp, amp] on [at, at + len).
inline std::function<float(long)> burst_at(long at, long len, double amp,
                                           unsigned seed = 1)
{
    return [=](long i) -> float {
        if (i < at || i >= at + len)
            return 0.0f;
        unsigned h = (unsigned)i * 2654435761u ^ seed * 40503u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return (float)(amp * ((double)(h & 0xffffff) / 8388608.0 - 1.0));
    };
}

#endif
