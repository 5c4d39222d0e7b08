// Several runtimes in several threads, and messages queued from other
// threads.  Also built under ThreadSanitizer (build-tsan), where any data
// race fails the run.
#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string num(double v)
{
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One dudi~ run at 48 kHz over noise bursts (seeded): every console line
// and outlet message as text, with its logical time.
std::vector<std::string> dudi_run(unsigned seed)
{
    std::vector<std::string> lines;
    pb::Runtime rt({.sample_rate = 48000, .block_size = 64});
    rt.add_plugin_dir(PB_PLUGIN_DIR);
    rt.set_console([&](pb::ConsoleLevel, std::string_view text, const void *) {
        // The banner comes with the first load in the process only.
        if (!text.starts_with("dudi version")) lines.push_back("console " + std::string(text));
    });
    rt.set_outlet_hook([&](t_object *, int outlet, t_symbol *sel, int argc,
                           const t_atom *argv) {
        std::string s = num(rt.now_ms()) + " " + std::to_string(outlet) + " " + sel->s_name;
        for (int i = 0; i < argc; i++) s += " " + num(argv[i].a_w.w_float);
        lines.push_back(s);
    });
    t_object *d = rt.create("dudi~", pb::atoms("-nsigs", 2));
    if (!d) return {"no dudi~"};
    for (int input = 0; input < 2; input++) {
        unsigned state = seed * 7919u + static_cast<unsigned>(input);
        long pos = 0;
        rt.feed(d, input, [state, pos](t_sample *out, int n) mutable {
            for (int i = 0; i < n; i++, pos++) {
                state = state * 1664525u + 1013904223u;
                float noise = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
                // A loud burst of 400 samples every 3000 over quiet noise.
                out[i] = noise * (pos % 3000 < 400 ? 0.8f : 0.001f);
            }
        });
    }
    rt.send(d, 0, "learn", pb::atoms(2));
    rt.run_blocks(600);
    rt.send(d, 0, "print");
    rt.destroy(d);
    return lines;
}

TEST(Threads, TwoRuntimesInTwoThreadsMatchOneThreadRuns)
{
    pb::memory::set_checked(true);
    pb::memory::clear();
    // Both threads load the plug-in and make their runtime at the same time.
    std::vector<std::string> got[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = dudi_run(static_cast<unsigned>(t + 1));
        });
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < 2; t++) {
        std::vector<std::string> alone = dudi_run(static_cast<unsigned>(t + 1));
        EXPECT_GT(alone.size(), 20u);  // attacks were reported, templates printed
        EXPECT_EQ(got[t], alone) << "thread " << t;
    }
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    pb::memory::set_checked(false);
}

// A signal object that records, for each list it gets, the producer, the
// number, the logical time and how many signal passes it had run by then.
struct rec_object {
    t_object x_obj;
    long x_passes;                        // signal passes run
    std::vector<std::string> *x_log;     // one line per message
};
t_class *rec_class;

t_int *rec_perform(t_int *w)
{
    reinterpret_cast<rec_object *>(w[1])->x_passes++;
    return w + 2;
}
void rec_dsp(rec_object *x, t_signal **) { dsp_add(rec_perform, 1, x); }
void rec_list(rec_object *x, t_symbol *, int argc, t_atom *argv)
{
    x->x_log->push_back(std::to_string(atom_getintarg(0, argc, argv)) + " " +
                        std::to_string(atom_getintarg(1, argc, argv)) + " @" +
                        num(clock_getsystime()) + " after " + std::to_string(x->x_passes));
}
void *rec_new(void)
{
    auto *x = static_cast<rec_object *>(pd_new(rec_class));
    outlet_new(&x->x_obj, &s_signal);
    return x;
}
void register_rec()
{
    if (rec_class) return;
    rec_class = class_new(gensym("t_rec~"), PB_NEWMETHOD(rec_new), nullptr, sizeof(rec_object),
                          CLASS_DEFAULT, A_NULL);
    class_addmethod(rec_class, nullfn, gensym("signal"), A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addlist(rec_class, PB_METHOD(rec_list));
}

TEST(Threads, MessagesQueuedFromControlThreadsArriveAtBlockStarts)
{
    register_rec();
    // 64 samples at 64 kHz: block k starts at exactly k ms.
    pb::Runtime rt({.sample_rate = 64000, .block_size = 64, .message_queue = 16});
    std::vector<std::string> log;
    t_object *x = rt.create("t_rec~");
    ASSERT_NE(x, nullptr);
    reinterpret_cast<rec_object *>(x)->x_log = &log;

    constexpr int kPerProducer = 3000;
    std::atomic<int> producers_done{0};
    std::atomic<long> refused{0};
    // The runtime's own thread: runs blocks until both producers are done
    // and everything they queued has arrived.
    std::thread audio([&] {
        while (producers_done.load() < 2 || log.size() < 2u * kPerProducer) rt.run_blocks(1);
    });
    std::vector<std::thread> control;
    for (int p = 0; p < 2; p++)
        control.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                auto msg = pb::atoms(p, i);
                while (!rt.queue_message(x, 0, &s_list, msg)) {
                    refused++;
                    std::this_thread::yield();
                }
            }
            producers_done++;
        });
    for (std::thread &t : control) t.join();
    audio.join();

    ASSERT_EQ(log.size(), 2u * kPerProducer);
    int next[2] = {0, 0};
    for (const std::string &line : log) {
        int p = line[0] - '0';
        ASSERT_TRUE(p == 0 || p == 1) << line;
        // Each producer's messages in the order queued, each at the start of
        // a block, before that block's signal pass: block k at k ms with k
        // passes run.
        std::string at = line.substr(line.find('@') + 1);
        std::string ms = at.substr(0, at.find(' '));
        std::string passes = at.substr(at.find("after ") + 6);
        EXPECT_EQ(line.substr(2, line.find(' ', 2) - 2), std::to_string(next[p])) << line;
        EXPECT_EQ(ms, passes) << line;
        next[p]++;
    }
    rt.destroy(x);
}

TEST(Threads, QueueLimitsAndDeletedTargets)
{
    register_rec();
    pb::Runtime rt({.sample_rate = 64000, .block_size = 64, .message_queue = 3});
    std::vector<std::string> log, console;
    rt.set_console([&](pb::ConsoleLevel, std::string_view text, const void *) {
        console.emplace_back(text);
    });
    t_object *x = rt.create("t_rec~");
    reinterpret_cast<rec_object *>(x)->x_log = &log;
    // Three asked for: four slots (a power of two); the fifth is refused.
    for (int i = 0; i < 4; i++) EXPECT_TRUE(rt.queue_message(x, 0, &s_list, pb::atoms(0, i)));
    EXPECT_FALSE(rt.queue_message(x, 0, &s_list, pb::atoms(0, 4)));
    std::vector<t_atom> big(pb::Runtime::max_queued_atoms + 1, pb::atom(1));
    rt.run_blocks(1);
    EXPECT_EQ(log.size(), 4u);
    EXPECT_FALSE(rt.queue_message(x, 0, &s_list, big));
    EXPECT_TRUE(rt.queue_message(x, 0, "list", pb::atoms(0, 9)));
    EXPECT_TRUE(rt.queue_message(x, 5, "list", pb::atoms(0, 9)));
    rt.run_blocks(1);
    EXPECT_EQ(log.back(), "0 9 @1 after 1");
    EXPECT_EQ(console, std::vector<std::string>{"queued message: t_rec~ has no inlet 5"});
    // Queued for an object destroyed before the block (another object may
    // meanwhile be made at the same address): dropped with an error.
    EXPECT_TRUE(rt.queue_message(x, 0, &s_list, pb::atoms(0, 10)));
    rt.destroy(x);
    t_object *y = rt.create("t_rec~");
    reinterpret_cast<rec_object *>(y)->x_log = &log;
    rt.run_blocks(1);
    EXPECT_EQ(log.size(), 5u);
    EXPECT_EQ(console.back(), "queued message 'list' dropped: its object was deleted");
    rt.destroy(y);
}

}  // namespace
