// The pique object driven through the runtime: creation, requests and their
// error lines, output lists, the fit threshold message and re-entrant use.
#include "host/runtime.hpp"
#include "peaks/peaksearch.h"
#include "tests/exports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr float kSr = 48000.0f;

// Every console line of the process, so that the banner, posted once when
// the library is first loaded, can be checked whichever test loads it.
std::vector<std::string> &process_console()
{
    static std::vector<std::string> lines;
    return lines;
}

// A list that left an outlet.
struct Sent {
    t_object *from;
    int outlet;
    t_symbol *sel;
    std::vector<t_atom> atoms;
};

// Answers each list it receives with a stored request, a given number of
// times, through its one outlet: wired back into a pique it re-enters it.
struct echo_object {
    t_object x_obj;
    int x_left;  // answers still to give
};
t_class *echo_class;
std::vector<t_atom> echo_answer;

void echo_list(echo_object *x, t_symbol *, int, t_atom *)
{
    if (x->x_left <= 0)
        return;
    x->x_left--;
    outlet_list(x->x_obj.ob_outlet, &s_list, (int)echo_answer.size(),
                echo_answer.data());
}
void *echo_new(t_floatarg answers)
{
    auto *x = static_cast<echo_object *>(pd_new(echo_class));
    x->x_left = (int)answers;
    outlet_new(&x->x_obj, &s_list);
    return x;
}
void setup_echo()
{
    if (echo_class)
        return;
    echo_class = class_new(gensym("test_pique_echo"), PB_NEWMETHOD(echo_new),
                           nullptr, sizeof(echo_object), CLASS_DEFAULT,
                           A_DEFFLOAT, A_NULL);
    class_addlist(echo_class, PB_METHOD(echo_list));
}

class Pique : public ::testing::Test {
  protected:
    Pique() : rt({.sample_rate = kSr, .block_size = 64})
    {
        rt.add_plugin_dir(PB_PLUGIN_DIR);
        rt.set_console([this](pb::ConsoleLevel level, std::string_view text,
                              const void *) {
            std::string line = (level == pb::ConsoleLevel::error ? "error: "
                                                                  : "post: ") +
                               std::string(text);
            console.push_back(line);
            process_console().push_back(line);
        });
        rt.set_outlet_hook([this](t_object *from, int outlet, t_symbol *sel,
                                  int argc, const t_atom *argv) {
            sent.push_back({from, outlet, sel,
                            std::vector<t_atom>(argv, argv + argc)});
        });
    }

    t_object *make(std::vector<t_atom> args = {})
    {
        t_object *p = rt.create("pique", args);
        EXPECT_NE(p, nullptr);
        console.clear();  // the banner, on first load
        return p;
    }

    // Arrays re/im of n elements, zero but for the given bins.
    struct Bin {
        int k;
        float re, im;
    };
    void spectrum(const char *re, const char *im, int n,
                  std::vector<Bin> bins)
    {
        auto r = rt.array_create(re, n), i = rt.array_create(im, n);
        for (const Bin &b : bins) {
            r[b.k] = b.re;
            i[b.k] = b.im;
        }
    }

    // The peak lists pique p sent, as [number, freq, amp, re, im].
    std::vector<std::vector<float>> lists_from(t_object *p) const
    {
        std::vector<std::vector<float>> out;
        for (const Sent &s : sent) {
            if (s.from != p)
                continue;
            EXPECT_EQ(s.outlet, 0);
            EXPECT_EQ(s.sel, &s_list);
            std::vector<float> v;
            for (const t_atom &a : s.atoms) {
                EXPECT_EQ(a.a_type, A_FLOAT);
                v.push_back(a.a_w.w_float);
            }
            EXPECT_EQ(v.size(), 5u);
            out.push_back(v);
        }
        return out;
    }

    pb::Runtime rt;
    std::vector<std::string> console;
    std::vector<Sent> sent;
};

TEST_F(Pique, BannerOnceAtLoad)
{
    make();
    make();
    int banners = 0;
    for (const std::string &l : process_console())
        banners += l == "post: pique 0.1 for PD version 23";
    EXPECT_EQ(banners, 1);
}

TEST_F(Pique, CreationArgumentSizesTheBuffers)
{
    // Each buffer holds maxpeak floats; the difference to the default object
    // shows maxpeak.  Too large a request is capped with a posted line.
    struct Case {
        std::vector<t_atom> args;
        long long maxpeak;
        bool capped;
    };
    const Case cases[] = {
        {{}, 100, false},
        {pb::atoms(0), 100, false},
        {pb::atoms(-3), 100, false},
        {pb::atoms(0.9f), 100, false},
        {pb::atoms(2.7f), 2, false},
        {pb::atoms(1), 1, false},
        {pb::atoms(1048576.5f), 1048576, false},
        {pb::atoms(1048577), 1048576, true},
        {pb::atoms(1e10f), 1048576, true},
    };
    pb::memory::set_checked(true);
    pb::memory::clear();
    t_object *loaded = make(pb::atoms(100));  // load before measuring
    const std::size_t base = pb::memory::live_bytes();
    t_object *p = make();
    const long long per_default = (long long)(pb::memory::live_bytes() - base);
    rt.destroy(p);
    for (const Case &c : cases) {
        console.clear();
        p = rt.create("pique", c.args);
        ASSERT_NE(p, nullptr);
        long long extra =
            (long long)(pb::memory::live_bytes() - base) - per_default;
        EXPECT_EQ(extra, 16 * (c.maxpeak - 100)) << c.maxpeak;
        if (c.capped) {
            ASSERT_EQ(console.size(), 1u);
            EXPECT_EQ(console[0].rfind("post: pique: ", 0), 0u) << console[0];
            EXPECT_NE(console[0].find("1048576"), std::string::npos);
        } else {
            EXPECT_TRUE(console.empty());
        }
        rt.destroy(p);
        EXPECT_EQ(pb::memory::live_bytes(), base);
    }
    rt.destroy(loaded);
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    pb::memory::set_checked(false);
}

TEST_F(Pique, RequestChecks)
{
    // re/im: one peak at bin 10 of 64 points; "short" has 63 elements.
    spectrum("re", "im", 64, {{10, 1.0f, 0.5f}});
    rt.array_create("short", 63)[10] = 1.0f;
    t_object *p = make();
    const char *bad = "error: pique: bad npoints or npeak";
    struct Case {
        std::vector<t_atom> request;
        std::string error;  // empty: none
        std::size_t lists;
    };
    const Case cases[] = {
        {pb::atoms(7, "re", "im", 5), bad, 0},
        {pb::atoms(64, "re", "im", 0), bad, 0},
        {pb::atoms(64, "re", "im", -2), bad, 0},
        {pb::atoms(-64, "re", "im", 5), bad, 0},
        {pb::atoms(64, "re", "im"), bad, 0},  // npeak missing reads 0
        {pb::atoms("re", "re", "im", 5), bad, 0},
        {pb::atoms(64, "nosuch", "im", 5), "error: nosuch: missing or bad array", 0},
        {pb::atoms(64, "re", "nosuch", 5), "error: nosuch: missing or bad array", 0},
        {pb::atoms(64, "gone1", "gone2", 5), "error: gone1: missing or bad array", 0},
        {pb::atoms(64, "short", "im", 5), "error: short: missing or bad array", 0},
        {pb::atoms(64, "re", "short", 5), "error: short: missing or bad array", 0},
        {pb::atoms(64, 3, "im", 5), "error: : missing or bad array", 0},
        {pb::atoms(11, "re", "im", 5), "", 0},  // no bin to examine
        {pb::atoms(8, "re", "im", 5), "", 0},
        {pb::atoms(63, "short", "im", 5), "", 1},
        {pb::atoms(64, "re", "re", 5), "", 1},  // one array for both parts
        {pb::atoms(64.9f, "re", "im", 1.9f, "extra", 7), "", 1},
    };
    for (const Case &c : cases) {
        console.clear();
        sent.clear();
        rt.send_list(p, 0, c.request);
        if (c.error.empty()) {
            EXPECT_TRUE(console.empty()) << console[0];
        } else {
            ASSERT_EQ(console.size(), 1u) << c.error;
            EXPECT_EQ(console[0], c.error);
        }
        EXPECT_EQ(lists_from(p).size(), c.lists) << c.error;
        // The object is unchanged by a failed request.
        sent.clear();
        rt.send_list(p, 0, pb::atoms(64, "re", "im", 5));
        auto again = lists_from(p);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_FLOAT_EQ(again[0][1], 10 * kSr / 64);
    }
}

TEST_F(Pique, OutputListsMatchTheSearch)
{
    // Three peaks: lists numbered 0, 1, 2 in ascending frequency, carrying
    // exactly what the search gives for the request's N, rate and limit.
    const int n = 128;
    spectrum("re", "im", n,
             {{10, 3.0f, -1.0f}, {11, 1.0f, 0.5f}, {20, 0.0f, 2.0f},
              {31, -4.0f, 0.25f}, {90, 100.0f, 0.0f}});
    t_object *p = make(pb::atoms(2.7f));  // maxpeak 2
    t_object *q = make();

    auto direct = [&](int limit) {
        std::vector<float> f(limit), a(limit), r(limit), i(limit);
        auto ra = rt.array_data("re"), ia = rt.array_data("im");
        std::vector<float> re(ra.begin(), ra.end()), im(ia.begin(), ia.end());
        int c = pique_search(n, re.data(), im.data(), kSr, 0.0f, limit,
                             f.data(), a.data(), r.data(), i.data());
        std::vector<std::vector<float>> out;
        for (int k = 0; k < c; k++)
            out.push_back({(float)k, f[k], a[k], r[k], i[k]});
        return out;
    };
    const auto all = direct(10);
    ASSERT_EQ(all.size(), 3u);  // bin 90 is beyond n / 2

    rt.send_list(q, 0, pb::atoms(n, "re", "im", 10));
    EXPECT_EQ(lists_from(q), all);
    EXPECT_LT(all[0][1], all[1][1]);
    EXPECT_LT(all[1][1], all[2][1]);

    sent.clear();
    rt.send_list(q, 0, pb::atoms(n, "re", "im", 1));
    EXPECT_EQ(lists_from(q), direct(1));

    // npeak above maxpeak: maxpeak lists.
    sent.clear();
    rt.send_list(p, 0, pb::atoms(n, "re", "im", 10));
    EXPECT_EQ(lists_from(p), direct(2));
}

TEST_F(Pique, ErrthreshSwitchesTheFitTest)
{
    // A peak too broad for one sinusoid: fit ratio 0.0918.
    spectrum("re", "im", 64, {{19, 0.3f, 0.0f}, {20, 1.0f, 0.0f}, {21, 0.3f, 0.0f}});
    t_object *p = make();
    struct Step {
        float errthresh;  // NAN: leave as created
        std::size_t lists;
    };
    const Step steps[] = {{NAN, 1}, {0.01f, 0}, {0.0f, 1}, {0.05f, 0},
                          {-1.0f, 1}, {0.1f, 1}};
    for (const Step &s : steps) {
        if (s.errthresh == s.errthresh)
            rt.send(p, 0, "errthresh", pb::atoms(s.errthresh));
        sent.clear();
        rt.send_list(p, 0, pb::atoms(64, "re", "im", 5));
        EXPECT_EQ(lists_from(p).size(), s.lists) << s.errthresh;
    }
    EXPECT_TRUE(console.empty());
}

TEST_F(Pique, ReentrantRequestRewritesTheBuffers)
{
    // A downstream object answers the first peak list with a request on
    // other arrays.  The inner request sends its own lists; the outer loop
    // then goes on with its own count over the rewritten entries.
    setup_echo();
    const int n = 128;
    spectrum("are", "aim", n, {{10, 1.0f, 0.0f}, {20, 2.0f, 0.0f}, {30, 3.0f, 0.0f}});
    spectrum("bre", "bim", n, {{15, 4.0f, 0.0f}, {25, 5.0f, 0.0f}});
    pb::memory::set_checked(true);
    pb::memory::clear();
    t_object *p = make(pb::atoms(3));
    t_object *echo = rt.create("test_pique_echo", pb::atoms(1));
    ASSERT_NE(echo, nullptr);
    ASSERT_TRUE(rt.connect(p, 0, echo, 0));
    ASSERT_TRUE(rt.connect(echo, 0, p, 0));
    echo_answer = pb::atoms(n, "bre", "bim", 10);

    rt.send_list(p, 0, pb::atoms(n, "are", "aim", 10));
    auto lists = lists_from(p);
    const float hz = kSr / n;
    const std::vector<std::vector<float>> want = {
        {0, 10 * hz, 2.0f / n, 2.0f / n, 0},   // outer, peak 0 of a
        {0, 15 * hz, 8.0f / n, 8.0f / n, 0},   // inner, peaks of b
        {1, 25 * hz, 10.0f / n, 10.0f / n, 0},
        {1, 25 * hz, 10.0f / n, 10.0f / n, 0},  // outer, entry 1 rewritten
        {2, 30 * hz, 6.0f / n, 6.0f / n, 0},    // outer, entry 2 as it was
    };
    ASSERT_EQ(lists.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++)
        for (int j = 0; j < 5; j++)
            EXPECT_FLOAT_EQ(lists[i][j], want[i][j]) << i << " " << j;

    // Answering every list, many levels deep, stays within the buffers.
    rt.destroy(echo);
    echo = rt.create("test_pique_echo", pb::atoms(50));
    ASSERT_TRUE(rt.connect(p, 0, echo, 0));
    ASSERT_TRUE(rt.connect(echo, 0, p, 0));
    echo_answer = pb::atoms(n, "are", "aim", 3);
    sent.clear();
    rt.send_list(p, 0, pb::atoms(n, "bre", "bim", 10));
    EXPECT_GT(lists_from(p).size(), 50u);
    rt.destroy(echo);
    rt.destroy(p);
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    pb::memory::set_checked(false);
}

TEST(PiqueLibrary, ExportsOnlyItsSetupAndTheInterfaceMark)
{
    EXPECT_EQ(exported_names(std::string(PB_PLUGIN_DIR) + "/libpique.so"),
              (std::vector<std::string>{"pb_plugin_abi", "pique_setup"}));
}

}  // namespace
