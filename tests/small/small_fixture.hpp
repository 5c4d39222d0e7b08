// A runtime with the plug-in folder, console lines and outlet floats
// collected, and checked memory on.
#ifndef PATCHBAY_TESTS_SMALL_FIXTURE_HPP
#define PATCHBAY_TESTS_SMALL_FIXTURE_HPP

#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Owns a runtime for one test, gives shortcuts to create objects, feed inlets and read outlets,
// and checks memory when it ends. The constructor turns checking on before the runtime exists, and
// the destructor reads the counters after it is gone.
struct SmallRuntime {
    std::unique_ptr<pb::Runtime> rt;
    std::vector<std::string> lines;  // console lines, in order
    std::vector<float> sent;         // floats sent by any outlet

    explicit SmallRuntime(int block = 8, bool share = true)
    {
        pb::memory::set_checked(true);
        pb::memory::clear();
        rt = std::make_unique<pb::Runtime>(
            pb::Options{.sample_rate = 44100, .block_size = block,
                        .share_buffers = share});
        rt->add_plugin_dir(PB_PLUGIN_DIR);
        // This hook and the next capture this, so the fixture has to stay at one address while the
        // runtime lives.
        rt->set_console([this](pb::ConsoleLevel, std::string_view t,
                               const void *) { lines.emplace_back(t); });
        rt->set_outlet_hook([this](t_object *, int, t_symbol *sel, int argc,
                                   const t_atom *argv) {
            if (sel == &s_float && argc == 1)
                sent.push_back(argv[0].a_w.w_float);
        });
    }
    ~SmallRuntime()
    {
        // The runtime goes first: blocks it still held would count as live below.
        rt.reset();
        EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
        EXPECT_EQ(pb::memory::live_blocks(), 0u);
        EXPECT_EQ(pb::memory::perform_allocations(), 0u);
        pb::memory::set_checked(false);
    }
    t_object *create(std::string_view cls, std::vector<t_atom> args = {})
    {
        t_object *o = rt->create(cls, args);
        EXPECT_NE(o, nullptr) << cls;
        return o;
    }
    // Feeds a signal inlet the same samples every block.
    void feed(t_object *o, int inlet, std::vector<float> block)
    {
        // The lambda keeps its own copy because it runs later, in run_blocks. A shorter list
        // repeats, so {1} is a constant; an empty one would divide by zero.
        rt->feed(o, inlet, [block](t_sample *out, int n) {
            for (int i = 0; i < n; i++)
                out[i] = block[i % block.size()];
        });
    }
    std::vector<float> out(t_object *o, int outlet)
    {
        const t_sample *v = rt->signal_out(o, outlet);
        EXPECT_NE(v, nullptr);
        if (!v)
            return {};
        return std::vector<float>(v, v + rt->block_size());
    }
};

#endif
