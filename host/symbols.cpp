// Symbols, atoms and small numeric helpers of the plug-in interface.
#include "internal.hpp"

#include <climits>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>

t_symbol s_ = {"", nullptr};
t_symbol s_bang = {"bang", nullptr};
t_symbol s_float = {"float", nullptr};
t_symbol s_symbol = {"symbol", nullptr};
t_symbol s_list = {"list", nullptr};
t_symbol s_signal = {"signal", nullptr};

namespace {

// The symbol table lives for the whole process (symbols are never freed, so
// plug-ins may keep them in static data) and is made on first use.
std::unordered_map<std::string, t_symbol *> &symbol_table()
{
    static auto *table = [] {
        auto *t = new std::unordered_map<std::string, t_symbol *>;
        for (t_symbol *s : {&s_, &s_bang, &s_float, &s_symbol, &s_list,
                            &s_signal})
            t->emplace(s->s_name, s);
        return t;
    }();
    return *table;
}

// gensym may be called from any thread (several runtimes, or a control
// thread naming a selector for Runtime::queue_message).
std::mutex &symbol_lock()
{
    static auto *m = new std::mutex;
    return *m;
}

}  // namespace

extern "C" {

t_symbol *gensym(const char *text)
{
    if (!text) text = "";
    std::lock_guard<std::mutex> hold(symbol_lock());
    auto &table = symbol_table();
    auto it = table.find(text);
    if (it != table.end()) return it->second;
    // The key's storage is stable for the life of the map node, so the
    // symbol can point into it.
    auto res = table.emplace(text, nullptr);
    auto *sym = new t_symbol{res.first->first.c_str(), nullptr};
    res.first->second = sym;
    return sym;
}

t_float atom_getfloatarg(int i, int argc, const t_atom *argv)
{
    if (i < 0 || i >= argc || !argv || argv[i].a_type != A_FLOAT) return 0;
    return argv[i].a_w.w_float;
}

int atom_getintarg(int i, int argc, const t_atom *argv)
{
    t_float f = atom_getfloatarg(i, argc, argv);
    // Truncate toward zero; values outside the int range saturate and NaN
    // reads as 0, so the conversion is always defined.
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT_MAX;
    if (f <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(f);
}

t_symbol *atom_getsymbolarg(int i, int argc, const t_atom *argv)
{
    if (i < 0 || i >= argc || !argv || argv[i].a_type != A_SYMBOL ||
        !argv[i].a_w.w_symbol)
        return &s_;
    return argv[i].a_w.w_symbol;
}

t_float qrsqrt(t_float x)
{
    // Defined for x > 0; zero, negative and NaN give 0 rather than an
    // infinity or NaN that would spread through a plug-in's state.
    if (!(x > 0)) return 0;
    return static_cast<t_float>(1.0 / std::sqrt(static_cast<double>(x)));
}

void nullfn(void) {}

void sys_bashfilename(const char *from, char *to)
{
    // Paths already have the system's form here; copy (possibly in place).
    if (!from || !to || from == to) return;
    std::string tmp(from);
    std::copy(tmp.begin(), tmp.end(), to);
    to[tmp.size()] = '\0';
}

}  // extern "C"

namespace pb {

t_atom atom(float f)
{
    t_atom a;
    SETFLOAT(&a, f);
    return a;
}
t_atom atom(double f) { return atom(static_cast<float>(f)); }
t_atom atom(int f) { return atom(static_cast<float>(f)); }
t_atom atom(const char *s) { return atom(gensym(s)); }
t_atom atom(std::string_view s) { return atom(gensym(std::string(s).c_str())); }
t_atom atom(t_symbol *s)
{
    t_atom a;
    SETSYMBOL(&a, s ? s : &s_);
    return a;
}

}  // namespace pb
