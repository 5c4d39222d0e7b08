// Typed dispatch of every argument code, the fallbacks between bang, float
// and list, constructors, atom readers and symbols.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using pbtest::Captured;
using pbtest::numf;

namespace {

// Shared by the methods and constructors below, which append a line per call. The tests compare
// the whole vector, so an extra call fails as surely as a missing one. It has to be emptied before
// each case, since one test runs many of them.
std::vector<std::string> g_log;

// ---- a class with a method of each shape -------------------------------
struct rec_object {
    t_object x_obj;
    t_float x_in;  // unused by messages; the class has no signal inlet
};
t_class *rec_class;

// None of the rec_ methods touch their object, so a log line depends on nothing but the decoded
// arguments.
void rec_f(rec_object *, t_floatarg f) { g_log.push_back("f " + numf(f)); }
void rec_s(rec_object *, t_symbol *s) { g_log.push_back(std::string("s ") + s->s_name); }
void rec_fs(rec_object *, t_floatarg f, t_symbol *s)
{
    g_log.push_back("fs " + numf(f) + " " + s->s_name);
}
// Mirror of rec_fs: the same two types in the opposite order, so a dispatcher that sorted
// arguments by type and lost their order would show up in one of the two.
void rec_sf(rec_object *, t_symbol *s, t_floatarg f)
{
    g_log.push_back(std::string("sf ") + s->s_name + " " + numf(f));
}
void rec_d(rec_object *, t_floatarg a, t_floatarg b)
{
    g_log.push_back("d " + numf(a) + " " + numf(b));
}
// Mixes required and optional floats with symbols. The parameter order must match the codes given
// for "six" in setup_classes, because those codes are what class_addmethod is told about the
// signature.
void rec_six(rec_object *, t_floatarg a, t_symbol *b, t_floatarg c, t_symbol *d,
             t_floatarg e, t_floatarg f)
{
    g_log.push_back("six " + numf(a) + " " + b->s_name + " " + numf(c) + " " +
                    d->s_name + " " + numf(e) + " " + numf(f));
}
// Logs the selector, the count and then the atoms, so "g" sent with 1 x 2 gives "g g 3 1 x 2" and
// without arguments gives "g g 0".
void rec_g(rec_object *, t_symbol *sel, int argc, t_atom *argv)
{
    g_log.push_back(std::string("g ") + sel->s_name + " " + std::to_string(argc) +
                    pbtest::atoms_text(argc, argv));
}
void rec_none(rec_object *) { g_log.push_back("none"); }
// Must not run: the "cant" case expects an empty log, so this line would appear there as a
// failure.
void rec_cant(rec_object *) { g_log.push_back("cant called"); }
void rec_bang(rec_object *) { g_log.push_back("bang"); }
void rec_float(rec_object *, t_floatarg f) { g_log.push_back("float " + numf(f)); }
void *rec_new(void) { return pd_new(rec_class); }

// ---- classes for the fallbacks -------------------------------------------
struct plain_object {
    t_object x_obj;
};
// Each class leaves something out, so that a message has to fall back or be refused: no float or
// bang method, no list method, no methods at all, or a signal inlet without a float method.
t_class *listonly_class, *floatonly_class, *bare_class, *sigonly_class;
// The logged selector shows what the method is told after a fallback: a float 7 arrives as "list
// list 1 7", with the selector "list" and not "float".
void listonly_list(plain_object *, t_symbol *sel, int argc, t_atom *argv)
{
    g_log.push_back(std::string("list ") + sel->s_name + " " + std::to_string(argc) +
                    pbtest::atoms_text(argc, argv));
}
void floatonly_float(plain_object *, t_floatarg f) { g_log.push_back("float " + numf(f)); }
void floatonly_bang(plain_object *) { g_log.push_back("bang"); }
void *listonly_new(void) { return pd_new(listonly_class); }
void *floatonly_new(void) { return pd_new(floatonly_class); }
void *bare_new(void) { return pd_new(bare_class); }
// A signal class whose first inlet has no number field.
void *sigonly_new(void) { return pd_new(sigonly_class); }

// ---- constructors of each code ------------------------------------------
t_class *ctor_class[5];
// These constructors log before allocating, so the line proves that the arguments were decoded.
// The slot index must agree with the one setup_classes fills, or pd_new would build an object of
// another class.
void *ctor_f(t_floatarg f)
{
    g_log.push_back("new f " + numf(f));
    return pd_new(ctor_class[0]);
}
void *ctor_sd(t_symbol *s, t_floatarg d)
{
    g_log.push_back(std::string("new sd ") + s->s_name + " " + numf(d));
    return pd_new(ctor_class[1]);
}
// An A_GIMME constructor gets the class name where a method gets its selector, hence "new g
// t_new_g 0" when there are no arguments.
void *ctor_g(t_symbol *cls, int argc, t_atom *argv)
{
    g_log.push_back(std::string("new g ") + cls->s_name + " " + std::to_string(argc) +
                    pbtest::atoms_text(argc, argv));
    return pd_new(ctor_class[2]);
}
void *ctor_refuse(t_floatarg f)
{
    // Refuses after pd_new: the runtime must release the record.
    void *x = pd_new(ctor_class[3]);
    (void)x;
    // An argument of 0, or none since the code is A_DEFFLOAT, abandons the record just made; 1
    // returns it. Nothing is logged either way.
    return f > 0 ? x : nullptr;
}

void setup_classes()
{
    // The pointers are file-level and outlive each test's runtime, so registration happens once
    // per process. rec_class doubles as the done flag because it is the first one set.
    if (rec_class) return;
    rec_class = class_new(gensym("t_rec"), PB_NEWMETHOD(rec_new), nullptr,
                          sizeof(rec_object), CLASS_DEFAULT, A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_f), gensym("f"), A_FLOAT, A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_s), gensym("s"), A_SYMBOL, A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_fs), gensym("fs"), A_FLOAT, A_SYMBOL, A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_sf), gensym("sf"), A_SYMBOL, A_FLOAT, A_NULL);
    // A_DEFFLOAT fills in 0 for an absent argument but does not excuse a wrong type: "d" with 4
    // logs "d 4 0", while 4 x is refused at argument 2.
    class_addmethod(rec_class, PB_METHOD(rec_d), gensym("d"), A_DEFFLOAT, A_DEFFLOAT,
                    A_NULL);
    // An optional code does not make the ones after it optional. With 1 a 2 b the message is
    // refused at argument 5; adding 3 is enough, and the sixth becomes 0.
    class_addmethod(rec_class, PB_METHOD(rec_six), gensym("six"), A_FLOAT, A_SYMBOL,
                    A_DEFFLOAT, A_SYMBOL, A_FLOAT, A_DEFFLOAT, A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_g), gensym("g"), A_GIMME, A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_none), gensym("none"), A_NULL);
    class_addmethod(rec_class, PB_METHOD(rec_cant), gensym("cant"), A_CANT, A_NULL);
    class_addmethod(rec_class, PB_METHOD(nullfn), gensym("signal"), A_NULL);
    class_addbang(rec_class, PB_METHOD(rec_bang));
    class_addfloat(rec_class, PB_METHOD(rec_float));

    listonly_class = class_new(gensym("t_listonly"), PB_NEWMETHOD(listonly_new), nullptr,
                               sizeof(plain_object), CLASS_DEFAULT, A_NULL);
    class_addlist(listonly_class, PB_METHOD(listonly_list));
    floatonly_class = class_new(gensym("t_floatonly"), PB_NEWMETHOD(floatonly_new),
                                nullptr, sizeof(plain_object), CLASS_DEFAULT, A_NULL);
    class_addfloat(floatonly_class, PB_METHOD(floatonly_float));
    class_addbang(floatonly_class, PB_METHOD(floatonly_bang));
    bare_class = class_new(gensym("t_bare"), PB_NEWMETHOD(bare_new), nullptr,
                           sizeof(plain_object), CLASS_DEFAULT, A_NULL);
    sigonly_class = class_new(gensym("t_sigonly~"), PB_NEWMETHOD(sigonly_new), nullptr,
                              sizeof(plain_object), CLASS_DEFAULT, A_NULL);
    // Registering nullfn under "signal" marks the first inlet as a signal inlet without naming a
    // field to store a number in. A float sent there has nowhere to go and is refused, and so is a
    // list of one float, whose error names 'float' because it was turned into a float first.
    class_addmethod(sigonly_class, PB_METHOD(nullfn), gensym("signal"), A_NULL);

    ctor_class[0] = class_new(gensym("t_new_f"), PB_NEWMETHOD(ctor_f), nullptr,
                              sizeof(plain_object), CLASS_DEFAULT, A_FLOAT, A_NULL);
    ctor_class[1] = class_new(gensym("t_new_sd"), PB_NEWMETHOD(ctor_sd), nullptr,
                              sizeof(plain_object), CLASS_DEFAULT, A_SYMBOL, A_DEFFLOAT,
                              A_NULL);
    ctor_class[2] = class_new(gensym("t_new_g"), PB_NEWMETHOD(ctor_g), nullptr,
                              sizeof(plain_object), CLASS_DEFAULT, A_GIMME, A_NULL);
    ctor_class[3] = class_new(gensym("t_new_refuse"), PB_NEWMETHOD(ctor_refuse), nullptr,
                              sizeof(plain_object), CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
}

// Turns words into atoms: a word that strtof consumes to its end becomes a float, the rest
// symbols. So "1e-15" is a float and "-npts" a symbol. The end != w test keeps a word with no
// characters from counting as 0. Words such as "inf" and "nan" would become floats too.
std::vector<t_atom> msg(std::initializer_list<const char *> words)
{
    std::vector<t_atom> v;
    for (const char *w : words) {
        char *end;
        float f = std::strtof(w, &end);
        v.push_back(*end == '\0' && end != w ? pb::atom(f) : pb::atom(w));
    }
    return v;
}

struct Case {
    const char *cls;
    const char *sel;
    // A view, not a container: the backing array lives as long as the local table that is
    // brace-initialised with it. A Case copied out of that scope would be left with dangling
    // arguments.
    std::initializer_list<const char *> args;
    const char *expect;  // the method's log line, or "error: ..." line
};

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Runs before checking is switched on, so the class registrations of the first test are
        // not made in checked mode.
        setup_classes();
        g_log.clear();
        pb::memory::set_checked(true);
        pb::memory::clear();
    }
    void TearDown() override
    {
        // Each test keeps its Captured as a local, so the runtime is already destroyed here and
        // problems raised while it shut down are counted too. As a fixture member it would outlive
        // this check.
        EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
        pb::memory::set_checked(false);
    }
};

TEST_F(Dispatch, EveryCodeAcceptedOrRefused)
{
    // The list rows show the fallback order: an empty list reaches the bang method, one float the
    // float method, and two floats are refused when there is no list method.
    const Case cases[] = {
        {"t_rec", "f", {"2.5"}, "f 2.5"},
        {"t_rec", "f", {"2.5", "extra", "7"}, "f 2.5"},  // extras ignored
        {"t_rec", "f", {}, "error: t_rec: message 'f': argument 1 expects a float, got nothing"},
        {"t_rec", "f", {"x"}, "error: t_rec: message 'f': argument 1 expects a float, got the symbol 'x'"},
        {"t_rec", "s", {"abc"}, "s abc"},
        {"t_rec", "s", {"3"}, "error: t_rec: message 's': argument 1 expects a symbol, got the float 3"},
        {"t_rec", "s", {}, "error: t_rec: message 's': argument 1 expects a symbol, got nothing"},
        {"t_rec", "fs", {"-1", "q"}, "fs -1 q"},
        {"t_rec", "fs", {"q", "-1"}, "error: t_rec: message 'fs': argument 1 expects a float, got the symbol 'q'"},
        {"t_rec", "sf", {"q", "1e-15"}, "sf q 1e-15"},
        {"t_rec", "d", {}, "d 0 0"},
        {"t_rec", "d", {"4"}, "d 4 0"},
        {"t_rec", "d", {"4", "x"}, "error: t_rec: message 'd': argument 2 expects a float, got the symbol 'x'"},
        {"t_rec", "six", {"1", "a", "2", "b", "3", "4"}, "six 1 a 2 b 3 4"},
        {"t_rec", "six", {"1", "a", "2", "b", "3"}, "six 1 a 2 b 3 0"},
        {"t_rec", "six", {"1", "a", "2", "b"}, "error: t_rec: message 'six': argument 5 expects a float, got nothing"},
        {"t_rec", "g", {}, "g g 0"},
        {"t_rec", "g", {"1", "x", "2"}, "g g 3 1 x 2"},
        {"t_rec", "none", {"9"}, "none"},
        {"t_rec", "cant", {}, "error: t_rec: method 'cant' cannot be reached by a message"},
        {"t_rec", "dsp", {}, "error: t_rec: no method for 'dsp'"},
        {"t_rec", "nosuch", {"1"}, "error: t_rec: no method for 'nosuch'"},
        {"t_rec", "bang", {}, "bang"},
        {"t_rec", "float", {"3"}, "float 3"},
        {"t_rec", "float", {"x"}, "error: t_rec: message 'float': argument 1 expects a float, got the symbol 'x'"},
        {"t_rec", "list", {"5"}, "float 5"},  // one float reaches the float method
        {"t_rec", "list", {"5", "6"}, "error: t_rec: no method for 'list'"},
        {"t_rec", "list", {}, "bang"},
        // Fallbacks into a list method.
        {"t_listonly", "bang", {}, "list list 0"},
        {"t_listonly", "float", {"7"}, "list list 1 7"},
        {"t_listonly", "symbol", {"z"}, "list list 1 z"},
        {"t_listonly", "list", {"1", "2"}, "list list 2 1 2"},
        {"t_listonly", "other", {}, "error: t_listonly: no method for 'other'"},
        // And a float method for lists of one float.
        {"t_floatonly", "list", {"8"}, "float 8"},
        {"t_floatonly", "list", {}, "bang"},
        {"t_floatonly", "list", {"8", "9"}, "error: t_floatonly: no method for 'list'"},
        {"t_floatonly", "symbol", {"z"}, "error: t_floatonly: no method for 'symbol'"},
        {"t_bare", "bang", {}, "error: t_bare: no method for 'bang'"},
        {"t_bare", "float", {"1"}, "error: t_bare: no method for 'float'"},
        {"t_sigonly~", "float", {"1"}, "error: t_sigonly~: no method for 'float'"},
        {"t_sigonly~", "list", {"1"}, "error: t_sigonly~: no method for 'float'"},
    };
    Captured c;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.cls) + " " + k.sel);
        // Cleared before the object is made, so unexpected output from its creation fails the case
        // as well.
        g_log.clear();
        c.console.clear();
        t_object *o = c.make("o", k.cls);
        ASSERT_NE(o, nullptr);
        std::vector<t_atom> args = msg(k.args);
        c.rt.send(o, 0, k.sel, args);
        std::string expect = k.expect;
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. It picks which side must hold the single line; the other must stay empty, so a
        // refused message may not also call the method.
        if (expect.rfind("error: ", 0) == 0) {
            EXPECT_EQ(g_log, std::vector<std::string>{});
            EXPECT_EQ(c.console, std::vector<std::string>{expect});
        } else {
            EXPECT_EQ(g_log, std::vector<std::string>{expect});
            EXPECT_EQ(c.console, std::vector<std::string>{});
        }
        c.drop(o);
    }
    // The error names the object for the console sink.
    t_object *o = c.make("o", "t_rec");
    // The refused rows above have already added their objects, so the list is emptied to leave
    // this one error.
    c.error_objects.clear();
    c.rt.send(o, 0, "nosuch");
    EXPECT_EQ(c.error_objects, std::vector<const void *>{o});
}

TEST_F(Dispatch, ConstructorsDecodeTheirCodes)
{
    struct NewCase {
        const char *cls;
        std::initializer_list<const char *> args;
        const char *expect;  // log line or the console error
        bool made;
    };
    const NewCase cases[] = {
        {"t_new_f", {"3"}, "new f 3", true},
        {"t_new_f", {}, "error: t_new_f: creation argument 1 expects a float, got nothing", false},
        {"t_new_f", {"x"}, "error: t_new_f: creation argument 1 expects a float, got the symbol 'x'", false},
        {"t_new_sd", {"a"}, "new sd a 0", true},
        {"t_new_sd", {"a", "2", "more"}, "new sd a 2", true},
        {"t_new_sd", {"1"}, "error: t_new_sd: creation argument 1 expects a symbol, got the float 1", false},
        {"t_new_g", {}, "new g t_new_g 0", true},
        {"t_new_g", {"-npts", "512", "x"}, "new g t_new_g 3 -npts 512 x", true},
        {"t_new_refuse", {"0"}, "error: t_new_refuse: could not create the object", false},
        {"t_new_refuse", {"1"}, "", true},
        {"t_no_such_class", {}, "", false},
    };
    Captured c;
    // Gives the lookup of t_no_such_class a folder to search that holds no plug-in.
    c.rt.add_plugin_dir("/nonexistent-plugin-dir");
    for (const NewCase &k : cases) {
        SCOPED_TRACE(k.cls);
        g_log.clear();
        c.console.clear();
        t_object *o = c.make("o", k.cls, msg(k.args));
        EXPECT_EQ(o != nullptr, k.made);
        std::string expect = k.expect;
        if (expect.rfind("error: ", 0) == 0) {
            EXPECT_EQ(c.console, std::vector<std::string>{expect});
        } else if (!expect.empty()) {
            EXPECT_EQ(g_log, std::vector<std::string>{expect});
        }
        if (o) {
            EXPECT_EQ(c.rt.class_name(o), k.cls);
            c.drop(o);
        }
    }
}

TEST(Atoms, ReadersNeverFailAndSaturate)
{
    // 2147483520 is the largest float below 2^31, where floats are 128 apart, so it must convert
    // exactly and not saturate. -2^31 is itself a float and equals INT_MIN.
    t_atom a[] = {pb::atom(2.9f), pb::atom(-2.9f), pb::atom(3e9f), pb::atom(-3e9f),
                  pb::atom(NAN), pb::atom("sym"), pb::atom(2147483520.0f),
                  pb::atom(-2147483648.0f)};
    const int n = 8;
    struct {
        int i;
        int expect;
    } ints[] = {{0, 2}, {1, -2}, {2, INT_MAX}, {3, INT_MIN}, {4, 0},
                {5, 0}, {6, 2147483520}, {7, INT_MIN}, {8, 0}, {-1, 0}};
    // Fractions are cut towards zero (-2.9 gives -2), values out of range stop at INT_MAX or
    // INT_MIN, and NaN, a symbol or an index outside 0 to 7 gives 0.
    for (auto &k : ints) EXPECT_EQ(atom_getintarg(k.i, n, a), k.expect) << k.i;
    EXPECT_EQ(atom_getfloatarg(0, n, a), 2.9f);
    EXPECT_EQ(atom_getfloatarg(5, n, a), 0.0f);
    EXPECT_EQ(atom_getfloatarg(9, n, a), 0.0f);
    EXPECT_EQ(atom_getsymbolarg(5, n, a), gensym("sym"));
    EXPECT_EQ(atom_getsymbolarg(0, n, a), &s_);
    EXPECT_EQ(atom_getsymbolarg(100, n, a), &s_);
    // With a count of 0 the array may be null, so the index must be checked before the array is
    // read.
    EXPECT_EQ(atom_getsymbolarg(0, 0, nullptr), &s_);
}

TEST(Symbols, InternedWithBuiltins)
{
    // Compares addresses, not text: code may test a selector by pointer, which works only if
    // gensym returns the built-in symbol itself.
    EXPECT_EQ(gensym("bang"), &s_bang);
    EXPECT_EQ(gensym("float"), &s_float);
    EXPECT_EQ(gensym("symbol"), &s_symbol);
    EXPECT_EQ(gensym("list"), &s_list);
    EXPECT_EQ(gensym("signal"), &s_signal);
    EXPECT_EQ(gensym(""), &s_);
    std::string text = "made-at-runtime";
    t_symbol *s = gensym(text.c_str());
    // Overwrites the caller's buffer after interning. A symbol that had kept the pointer would now
    // read "Xade-at-runtime" and the lookup below would miss it.
    text[0] = 'X';
    EXPECT_EQ(gensym("made-at-runtime"), s);
    EXPECT_STREQ(s->s_name, "made-at-runtime");
}

TEST(Numeric, QrsqrtIsDoubleRoundedToFloat)
{
    for (float x : {1.0f, 2.0f, 3.0f, 0.1f, 1e-30f, 7e30f, 12345.678f}) {
        // Computed in double and rounded once to float, then compared for exact equality, so a
        // fast approximation that is off in the last bit fails. The inputs run from 1e-30 to 7e30
        // to cover large and small exponents.
        float want = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
        EXPECT_EQ(qrsqrt(x), want) << x;
    }
    // Zero and negative input give 0 where the plain formula would give infinity or NaN.
    EXPECT_EQ(qrsqrt(0.0f), 0.0f);
    EXPECT_EQ(qrsqrt(-4.0f), 0.0f);
    // sys_getsr takes no runtime argument, so it has to report the rate of the runtime just built.
    pb::Runtime rt({.sample_rate = 48000, .block_size = 16});
    EXPECT_EQ(sys_getsr(), 48000.0f);
}

}  // namespace
