// Plug-in loading, connections, delivery order, re-entrancy, extra inlets
// and the console.
#include "fixture.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <gtest/gtest.h>

using pbtest::Captured;

namespace {

TEST(Loading, ByTheRuleOncePerProcess)
{
    for (int round = 0; round < 2; round++) {
        Captured c;
        c.rt.add_plugin_dir("/nonexistent-plugin-dir");
        c.rt.add_plugin_dir(PBT_PLUGIN_DIR);
        ASSERT_NE(c.make("a", "pbt_count"), nullptr);
        ASSERT_NE(c.make("b", "pbt_count"), nullptr);
        // "~" is written "_tilde" in the file and entry names.
        EXPECT_NE(c.make("g", "pbt_gain~", pb::atoms(2)), nullptr);
        EXPECT_EQ(c.console, std::vector<std::string>{});
    }
    void *h = dlopen(PBT_PLUGIN_DIR "/libpbt_count.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto calls = reinterpret_cast<int (*)()>(dlsym(h, "pbt_count_setup_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 1);
    dlclose(h);
}

TEST(Loading, ErrorsAndNoObject)
{
    struct {
        const char *cls;
        const char *error;
    } cases[] = {
        {"pbt_absent", "error: pbt_absent: no plug-in libpbt_absent.so in the plug-in "
                       "folders (" PBT_PLUGIN_DIR ")"},
        {"pbt_noentry", "error: pbt_noentry: libpbt_noentry.so has no entry "
                        "pbt_noentry_setup"},
        {"pbt_wrong", "error: pbt_wrong: pbt_wrong_setup registered no class pbt_wrong"},
        {"../pbt_msg", "error: '../pbt_msg': not a class name"},
        {"pbt_oldabi", "error: pbt_oldabi: " PBT_PLUGIN_DIR "/libpbt_oldabi.so was built against "
                       "version 0 of the plug-in interface; this runtime has version 1: rebuild "
                       "it against this runtime's <patchbay/plugin_api.h>"},
        {"pbt_nomark", "error: pbt_nomark: " PBT_PLUGIN_DIR "/libpbt_nomark.so was built against "
                       "no known version of the plug-in interface; this runtime has version 1: "
                       "rebuild it against this runtime's <patchbay/plugin_api.h>"},
        {"pbt_cxxentry", "error: pbt_cxxentry: libpbt_cxxentry.so has no entry pbt_cxxentry_setup "
                         "with C linkage (it is compiled as C++ without extern \"C\"; define it "
                         "with PB_SETUP(pbt_cxxentry))"},
        {"pbt_multi_a", "error: pbt_multi_a: no plug-in libpbt_multi_a.so in the plug-in folders "
                        "(" PBT_PLUGIN_DIR ")"},
    };
    Captured c;
    c.rt.add_plugin_dir(PBT_PLUGIN_DIR);
    for (auto &k : cases) {
        c.console.clear();
        EXPECT_EQ(c.make("x", k.cls), nullptr) << k.cls;
        EXPECT_EQ(c.console, std::vector<std::string>{k.error}) << k.cls;
    }
    // A setup that ran once is not run again, and the class stays missing.
    c.console.clear();
    EXPECT_EQ(c.make("x", "pbt_wrong"), nullptr);
    ASSERT_EQ(c.console.size(), 1u);
    EXPECT_NE(c.console[0].find("registered no class"), std::string::npos);
}

// A library registering several classes is loaded by name; then each of its
// classes is found.  The library hook hears of the load once, with the file
// and the classes its setup made.
TEST(Loading, ALibraryOfSeveralClasses)
{
    Captured c;
    c.rt.add_plugin_dir(PBT_PLUGIN_DIR);
    std::vector<pb::LoadedLibrary> heard;
    pb::set_library_hook([&](const pb::LoadedLibrary &lib) { heard.push_back(lib); });
    EXPECT_TRUE(c.rt.load_library("pbt_multi"));
    EXPECT_TRUE(c.rt.load_library("pbt_multi"));  // once is enough; no second setup
    pb::set_library_hook(nullptr);
    char dir[PATH_MAX];
    ASSERT_NE(realpath(PBT_PLUGIN_DIR, dir), nullptr);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].path, std::string(dir) + "/libpbt_multi.so");
    EXPECT_EQ(heard[0].classes, (std::vector<std::string>{"pbt_multi_a", "pbt_multi_b"}));
    t_object *a = c.make("a", "pbt_multi_a"), *b = c.make("b", "pbt_multi_b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    c.rt.send_bang(a);
    c.rt.send_bang(b);
    EXPECT_EQ(c.out, (std::vector<std::string>{"a 0 symbol a", "b 0 symbol b"}));
    EXPECT_FALSE(c.rt.load_library("pbt_absent"));
    EXPECT_FALSE(c.rt.load_library("../pbt_multi"));
    EXPECT_EQ(c.console, (std::vector<std::string>{
                             "error: pbt_absent: no plug-in libpbt_absent.so in the plug-in "
                             "folders (" PBT_PLUGIN_DIR ")",
                             "error: '../pbt_multi': not a library name"}));
}

// ---- a message class for the delivery tests -------------------------------
struct node_object {
    t_object x_obj;
    t_outlet *x_out;  // left outlet
    int x_count;      // messages left to pass on when looping
    t_symbol *x_name; // for the log
};
t_class *node_class;
std::vector<std::string> g_trace;

void node_float(node_object *x, t_floatarg f)
{
    g_trace.push_back(std::string(x->x_name->s_name) + " " + pbtest::numf(f));
    if (x->x_count > 0) {
        x->x_count--;
        outlet_float(x->x_out, f + 1);
    } else if (x->x_count < 0) {
        outlet_float(x->x_out, f + 1);  // unbounded: a feedback loop
    }
}
void node_ft1(node_object *x, t_floatarg f)
{
    g_trace.push_back(std::string(x->x_name->s_name) + " right " + pbtest::numf(f));
}
void *node_new(t_symbol *name, t_floatarg count)
{
    auto *x = static_cast<node_object *>(pd_new(node_class));
    x->x_name = name;
    x->x_count = static_cast<int>(count);
    x->x_out = outlet_new(&x->x_obj, &s_float);
    inlet_new(&x->x_obj, &x->x_obj, &s_float, gensym("ft1"));
    return x;
}

class Delivery : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!node_class) {
            node_class = class_new(gensym("t_node"), PB_NEWMETHOD(node_new), nullptr,
                                   sizeof(node_object), CLASS_DEFAULT, A_SYMBOL,
                                   A_DEFFLOAT, A_NULL);
            class_addfloat(node_class, PB_METHOD(node_float));
            class_addmethod(node_class, PB_METHOD(node_ft1), gensym("ft1"), A_FLOAT,
                            A_NULL);
        }
        g_trace.clear();
    }
    t_object *node(const char *name, int count = 1)
    {
        return c.make(name, "t_node", pb::atoms(name, count));
    }
    Captured c;
};

TEST_F(Delivery, DepthFirstInConnectionOrder)
{
    t_object *a = node("a", 5), *b = node("b"), *cc = node("c"), *d = node("d", 0);
    t_object *e = node("e", 0);
    // a fans out to c first, then b; b goes on to d before a reaches e.
    ASSERT_TRUE(c.rt.connect(a, 0, cc, 0));
    ASSERT_TRUE(c.rt.connect(a, 0, b, 0));
    ASSERT_TRUE(c.rt.connect(b, 0, d, 0));
    ASSERT_TRUE(c.rt.connect(a, 0, e, 1));
    c.rt.send_float(a, 0, 1);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"a 1", "c 2", "b 2", "d 3", "e right 2"}));
    EXPECT_EQ(c.out, (std::vector<std::string>{"a 0 float 2", "c 0 float 3", "b 0 float 3"}));
    // Connections are refused when they repeat or do not exist.
    EXPECT_FALSE(c.rt.connect(a, 0, b, 0));
    EXPECT_FALSE(c.rt.connect(a, 1, b, 0));
    EXPECT_FALSE(c.rt.connect(a, 0, b, 2));
    EXPECT_TRUE(c.rt.disconnect(a, 0, b, 0));
    g_trace.clear();
    c.rt.send_float(a, 0, 1);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"a 1", "c 2", "e right 2"}));
}

TEST_F(Delivery, ReentrantAndBoundedLoops)
{
    // x sends to itself: each delivery nests inside the previous one.
    t_object *x = node("x", 3), *y = node("y", 0);
    ASSERT_TRUE(c.rt.connect(x, 0, x, 0));
    ASSERT_TRUE(c.rt.connect(x, 0, y, 0));
    c.rt.send_float(x, 0, 0);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"x 0", "x 1", "x 2", "x 3", "y 3",
                                                 "y 2", "y 1"}));
    // An unbounded loop ends with an error instead of exhausting the stack.
    t_object *z = node("z", -1);
    ASSERT_TRUE(c.rt.connect(z, 0, z, 0));
    c.console.clear();
    c.rt.send_float(z, 0, 0);
    ASSERT_EQ(c.console.size(), 1u);
    EXPECT_NE(c.console[0].find("nested too deeply"), std::string::npos);
}

// A loop with fan-out (a to itself and to b, b back to a) would double its
// deliveries at every level: the budget ends it, with one error for each
// limit, after delivering everything up to it.
TEST_F(Delivery, FanOutLoopEndsAtTheBudget)
{
    Captured f({.delivery_budget = 5000});
    t_object *a = f.make("a", "t_node", pb::atoms("a", -1));
    t_object *b = f.make("b", "t_node", pb::atoms("b", -1));
    ASSERT_TRUE(f.rt.connect(a, 0, a, 0));
    ASSERT_TRUE(f.rt.connect(a, 0, b, 0));
    ASSERT_TRUE(f.rt.connect(b, 0, a, 0));
    f.rt.send_float(a, 0, 0);
    EXPECT_EQ(f.console, (std::vector<std::string>{
                             "error: t_node: message 'float' dropped: messages nested too "
                             "deeply (a feedback loop?)",
                             "error: t_node: message 'float' dropped: more than 5000 deliveries "
                             "for one message from outside (a loop of connections?); the rest "
                             "are dropped"}));
    // Every delivery within the budget reached its object (those dropped at
    // the nesting limit count too).
    EXPECT_GT(g_trace.size(), 3000u);
    EXPECT_LE(g_trace.size(), 5000u);
    // The next message from outside has a budget of its own.
    g_trace.clear();
    f.console.clear();
    f.rt.send_float(a, 0, 0);
    EXPECT_EQ(f.console.size(), 2u);
    EXPECT_GT(g_trace.size(), 3000u);
}

TEST_F(Delivery, DeletedWhileDelivering)
{
    // The outlet hook deletes a receiver before it is reached, and then the
    // sender itself while its method is still running.
    t_object *a = node("a", 5), *b = node("b", 0), *d = node("d", 0);
    ASSERT_TRUE(c.rt.connect(a, 0, d, 0));
    ASSERT_TRUE(c.rt.connect(a, 0, b, 0));
    int seen = 0;
    c.rt.set_outlet_hook([&](t_object *from, int, t_symbol *, int, const t_atom *) {
        if (from != a) return;
        if (seen++ == 0) {
            c.drop(d);
        } else {
            c.drop(a);
        }
    });
    c.rt.send_float(a, 0, 1);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"a 1", "b 2"}));
    c.rt.send_float(a, 0, 1);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"a 1", "b 2", "a 1", "b 2"}));
    EXPECT_EQ(c.console, std::vector<std::string>{});
    c.rt.set_outlet_hook({});
}

TEST_F(Delivery, ExtraInletsRenameOrRefuse)
{
    t_object *a = node("a", 0);
    c.rt.send_float(a, 1, 4);
    c.rt.send_list(a, 1, pb::atoms(5));
    c.rt.send(a, 1, "other", {});
    c.rt.send_float(a, 2, 1);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"a right 4", "a right 5"}));
    EXPECT_EQ(c.console,
              (std::vector<std::string>{"error: t_node: inlet 1 expects 'float' but got 'other'",
                                        "error: send: t_node has no inlet 2"}));
}

TEST(Console, LinesHooksAndObjects)
{
    Captured c;
    c.rt.add_plugin_dir(PBT_PLUGIN_DIR);
    t_object *m = c.make("m", "pbt_msg", pb::atoms(7));
    ASSERT_NE(m, nullptr);
    c.rt.send(m, 0, "say", pb::atoms("hi", 2.5));
    c.error_objects.clear();
    c.rt.send(m, 0, "complain", {});
    c.rt.send(m, 0, "tag", pb::atoms(1, "b"));
    c.rt.send(m, 0, "symbol", pb::atoms("s"));
    c.rt.send_list(m, 0, pb::atoms(1));
    c.rt.send_list(m, 0, pb::atoms(1, 2));
    c.rt.send_bang(m);
    // The banner appears only where the plug-in was loaded first.
    std::erase(c.console, "post: pbt_msg: loaded");
    EXPECT_EQ(c.console, (std::vector<std::string>{
                             "post: pbt_msg: 1 creation argument(s), first 7",
                             "post: hi 2.5\nsecond line",
                             "error: pbt_msg: complaint"}));
    EXPECT_EQ(c.error_objects, std::vector<const void *>{m});
    EXPECT_EQ(c.out, (std::vector<std::string>{"m 0 tag 1 b", "m 0 symbol s", "m 0 list 1",
                                               "m 0 list 1 2", "m 0 bang"}));
}

}  // namespace
