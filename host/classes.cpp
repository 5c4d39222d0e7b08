// The class registry, method binding, typed calls and plug-in loading.
#include "internal.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace pbhost {
namespace {

// ---------------------------------------------------------------------
// Typed calls.  A method is called through a pointer type of its real shape:
// the record, then one t_floatarg or t_symbol * per code.  Every shape of up
// to kMaxTypedArgs arguments is generated; bit i of Mask says argument i is
// a symbol.

template <bool IsSymbol>
struct ArgKind;
template <>
struct ArgKind<false> {
    using type = t_floatarg;
    static type get(const Arg &a) { return a.f; }
};
template <>
struct ArgKind<true> {
    using type = t_symbol *;
    static type get(const Arg &a) { return a.s; }
};

template <unsigned Mask, std::size_t... I>
PB_SELF_CALL void method_shape(t_method fn, void *x, const Arg *a,
                  std::index_sequence<I...>)
{
    using F = void (*)(void *, typename ArgKind<((Mask >> I) & 1u) != 0>::type...);
    reinterpret_cast<F>(fn)(x, ArgKind<((Mask >> I) & 1u) != 0>::get(a[I])...);
}

template <unsigned Mask, std::size_t... I>
void *new_shape(t_newmethod fn, const Arg *a, std::index_sequence<I...>)
{
    using F = void *(*)(typename ArgKind<((Mask >> I) & 1u) != 0>::type...);
    return reinterpret_cast<F>(reinterpret_cast<t_method>(fn))(ArgKind<((Mask >> I) & 1u) != 0>::get(a[I])...);
}

using MethodCaller = void (*)(t_method, void *, const Arg *);
using NewCaller = void *(*)(t_newmethod, const Arg *);

template <std::size_t N, unsigned Mask>
void method_caller(t_method fn, void *x, const Arg *a)
{
    method_shape<Mask>(fn, x, a, std::make_index_sequence<N>{});
}
template <std::size_t N, unsigned Mask>
void *new_caller(t_newmethod fn, const Arg *a)
{
    return new_shape<Mask>(fn, a, std::make_index_sequence<N>{});
}

template <std::size_t N, unsigned... M>
constexpr std::array<MethodCaller, sizeof...(M)> method_row(
    std::integer_sequence<unsigned, M...>)
{
    return {&method_caller<N, M>...};
}
template <std::size_t N, unsigned... M>
constexpr std::array<NewCaller, sizeof...(M)> new_row(
    std::integer_sequence<unsigned, M...>)
{
    return {&new_caller<N, M>...};
}

template <std::size_t N>
MethodCaller method_for(unsigned mask)
{
    static constexpr auto row =
        method_row<N>(std::make_integer_sequence<unsigned, (1u << N)>{});
    return row[mask];
}
template <std::size_t N>
NewCaller new_for(unsigned mask)
{
    static constexpr auto row =
        new_row<N>(std::make_integer_sequence<unsigned, (1u << N)>{});
    return row[mask];
}

unsigned symbol_mask(const std::vector<t_atomtype> &codes)
{
    unsigned mask = 0;
    for (std::size_t i = 0; i < codes.size(); i++)
        if (codes[i] == A_SYMBOL) mask |= 1u << i;
    return mask;
}

}  // namespace

bool codes_callable(const std::vector<t_atomtype> &codes)
{
    if (codes.size() == 1 && (codes[0] == A_GIMME || codes[0] == A_CANT))
        return true;
    if (codes.size() > static_cast<std::size_t>(kMaxTypedArgs)) return false;
    for (t_atomtype t : codes)
        if (t != A_FLOAT && t != A_DEFFLOAT && t != A_SYMBOL) return false;
    return true;
}

void call_method(t_method fn, void *x, const std::vector<t_atomtype> &codes,
                 const Arg *a)
{
    unsigned m = symbol_mask(codes);
    switch (codes.size()) {
    case 0: method_for<0>(m)(fn, x, a); break;
    case 1: method_for<1>(m)(fn, x, a); break;
    case 2: method_for<2>(m)(fn, x, a); break;
    case 3: method_for<3>(m)(fn, x, a); break;
    case 4: method_for<4>(m)(fn, x, a); break;
    case 5: method_for<5>(m)(fn, x, a); break;
    case 6: method_for<6>(m)(fn, x, a); break;
    default: break;
    }
}

void *call_new(t_newmethod fn, const std::vector<t_atomtype> &codes,
               const Arg *a)
{
    unsigned m = symbol_mask(codes);
    switch (codes.size()) {
    case 0: return new_for<0>(m)(fn, a);
    case 1: return new_for<1>(m)(fn, a);
    case 2: return new_for<2>(m)(fn, a);
    case 3: return new_for<3>(m)(fn, a);
    case 4: return new_for<4>(m)(fn, a);
    case 5: return new_for<5>(m)(fn, a);
    case 6: return new_for<6>(m)(fn, a);
    default: return nullptr;
    }
}

bool decode_args(const std::vector<t_atomtype> &codes, int argc,
                 const t_atom *argv, Arg *args)
{
    // Arguments beyond the codes are accepted and ignored.
    for (std::size_t i = 0; i < codes.size(); i++) {
        bool present = static_cast<int>(i) < argc;
        switch (codes[i]) {
        case A_FLOAT:
            if (!present || argv[i].a_type != A_FLOAT) return false;
            args[i].f = argv[i].a_w.w_float;
            break;
        case A_DEFFLOAT:
            if (!present) {
                args[i].f = 0;
            } else if (argv[i].a_type != A_FLOAT) {
                return false;
            } else {
                args[i].f = argv[i].a_w.w_float;
            }
            break;
        case A_SYMBOL:
            if (!present || argv[i].a_type != A_SYMBOL) return false;
            args[i].s = argv[i].a_w.w_symbol ? argv[i].a_w.w_symbol : &s_;
            break;
        default:
            return false;
        }
    }
    return true;
}

std::string arg_mismatch(const std::vector<t_atomtype> &codes, int argc,
                         const t_atom *argv)
{
    for (std::size_t i = 0; i < codes.size(); i++) {
        bool present = static_cast<int>(i) < argc;
        bool want_symbol = codes[i] == A_SYMBOL;
        if (!present && codes[i] == A_DEFFLOAT) continue;
        if (present && argv[i].a_type == (want_symbol ? A_SYMBOL : A_FLOAT)) continue;
        std::string got = "nothing";
        if (present && argv[i].a_type == A_FLOAT) {
            char num[32];
            std::snprintf(num, sizeof num, "%g", static_cast<double>(argv[i].a_w.w_float));
            got = std::string("the float ") + num;
        } else if (present && argv[i].a_type == A_SYMBOL) {
            got = std::string("the symbol '") +
                  (argv[i].a_w.w_symbol ? argv[i].a_w.w_symbol->s_name : "") + "'";
        } else if (present) {
            got = "an atom of type " + std::to_string(argv[i].a_type);
        }
        return "argument " + std::to_string(i + 1) + " expects " +
               (want_symbol ? "a symbol" : "a float") + ", got " + got;
    }
    return {};
}

// ---------------------------------------------------------------------
// Registry

namespace {

// Guards the registry map.  Held only for a lookup or an insertion.
std::mutex &registry_lock()
{
    static auto *m = new std::mutex;
    return *m;
}

std::unordered_map<t_symbol *, t_class *> &registry()
{
    static auto *r = new std::unordered_map<t_symbol *, t_class *>;
    return *r;
}

// Held for a whole lookup-or-load, so a library is opened and set up by one
// thread at a time and a class is not used before its setup has bound its
// methods.  Recursive: a setup may create objects or load other classes.
std::recursive_mutex &load_lock()
{
    static auto *m = new std::recursive_mutex;
    return *m;
}

// Library stems whose setup has run (once per process).
std::set<std::string> &setups_run()
{
    static auto *s = new std::set<std::string>;
    return *s;
}

// Told of each library loaded; guarded by load_lock.
pb::LibraryHook &library_hook()
{
    static auto *h = new pb::LibraryHook;
    return *h;
}

// The library whose setup is running on this thread, which the classes
// class_new registers belong to; null outside a setup.
thread_local pb::LoadedLibrary *loading = nullptr;

std::vector<t_atomtype> read_codes(t_atomtype first, va_list ap)
{
    std::vector<t_atomtype> codes;
    t_atomtype t = first;
    // A runaway list (no A_NULL) stops at a bound rather than reading on.
    while (t != A_NULL && codes.size() < 64) {
        codes.push_back(t);
        t = static_cast<t_atomtype>(va_arg(ap, int));
    }
    return codes;
}

std::string file_stem(const std::string &name)
{
    std::string out;
    for (char ch : name) {
        if (ch == '~')
            out += "_tilde";
        else
            out += ch;
    }
    return out;
}

}  // namespace

t_class *find_class(t_symbol *name)
{
    std::lock_guard<std::mutex> hold(registry_lock());
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

const Method *find_method(const t_class *c, t_symbol *sel)
{
    for (const Method &m : c->methods)
        if (m.sel == sel) return &m;
    return nullptr;
}

namespace {

void load_error(const std::string &text)
{
    console_line(pb::ConsoleLevel::error, text, nullptr);
}

// Opens lib<stem>.so from the first folder holding it, checks its interface
// mark and runs <stem>_setup, once per process.  what names the request in
// errors (a class or a library).  False after a console error.
bool load_library(const std::string &stem, const std::vector<std::string> &dirs,
                  const std::string &what)
{
    if (setups_run().count(stem)) return true;
    std::string libname = "lib" + stem + ".so";
    void *handle = nullptr;
    std::string path, tried;
    for (const std::string &dir : dirs) {
        path = (dir.empty() ? std::string(".") : dir) + "/" + libname;
        if (access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + dir;
            continue;
        }
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            load_error(what + ": cannot load " + path + ": " + (why ? why : "unknown reason"));
            return false;
        }
        break;
    }
    if (!handle) {
        load_error(what + ": no plug-in " + libname + " in the plug-in folders" +
                   (tried.empty() ? std::string(" (none set)") : " (" + tried + ")"));
        return false;
    }
    // The mark plugin_api.h puts into every plug-in: the interface version
    // the plug-in was compiled against.
    const auto *abi = static_cast<const unsigned *>(dlsym(handle, "pb_plugin_abi"));
    if (!abi || *abi != PB_PLUGIN_ABI_VERSION) {
        load_error(what + ": " + path + " was built against " +
                   (abi ? "version " + std::to_string(*abi) + " of the plug-in interface"
                        : std::string("no known version of the plug-in interface")) +
                   "; this runtime has version " + std::to_string(PB_PLUGIN_ABI_VERSION) +
                   ": rebuild it against this runtime's <patchbay/plugin_api.h>");
        dlclose(handle);
        return false;
    }
    std::string entry = stem + "_setup";
    void *sym = dlsym(handle, entry.c_str());
    if (!sym) {
        // A C++ entry without C linkage is there under its mangled name.
        bool mangled = dlsym(handle, ("_Z" + std::to_string(entry.size()) + entry + "v").c_str());
        load_error(what + ": " + libname + " has no entry " + entry +
                   (mangled ? " with C linkage (it is compiled as C++ without extern \"C\"; "
                              "define it with PB_SETUP(" + stem + "))"
                            : std::string()));
        dlclose(handle);
        return false;
    }
    setups_run().insert(stem);
    // The library stays loaded for the rest of the process: its classes and
    // static state outlive any one runtime.
    pb::LoadedLibrary library;
    char real[PATH_MAX];
    library.path = realpath(path.c_str(), real) ? real : path;
    pb::LoadedLibrary *outer = loading;  // a setup may load another library
    loading = &library;
    const char *saved = memory_context();
    memory_set_context(nullptr);
    reinterpret_cast<void (*)(void)>(sym)();
    memory_set_context(saved);
    loading = outer;
    if (library_hook()) library_hook()(library);
    return true;
}

}  // namespace

t_class *find_or_load_class(t_symbol *name, const std::vector<std::string> &dirs)
{
    std::lock_guard<std::recursive_mutex> hold(load_lock());
    if (t_class *c = find_class(name)) return c;
    std::string cname = name->s_name;
    if (cname.empty() || cname.find('/') != std::string::npos) {
        load_error("'" + cname + "': not a class name");
        return nullptr;
    }
    std::string stem = file_stem(cname);
    if (setups_run().count(stem)) {
        load_error(cname + ": lib" + stem + ".so was loaded but registered no class of that name");
        return nullptr;
    }
    if (!load_library(stem, dirs, cname)) return nullptr;
    t_class *c = find_class(name);
    if (!c) load_error(cname + ": " + stem + "_setup registered no class " + cname);
    return c;
}

}  // namespace pbhost

std::string pb::builtin_plugin_dir()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&gensym), &info) || !info.dli_fname) return {};
    std::string lib = info.dli_fname;
    std::size_t slash = lib.rfind('/');
    std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
    for (const char *rel : {"/patchbay/plugins", "/../plugins"}) {
        char real[PATH_MAX];
        if (realpath((dir + rel).c_str(), real)) return real;
    }
    return {};
}

namespace pbhost {

bool load_library_named(const std::string &name, const std::vector<std::string> &dirs)
{
    std::lock_guard<std::recursive_mutex> hold(load_lock());
    if (name.empty() || name.find('/') != std::string::npos) {
        load_error("'" + name + "': not a library name");
        return false;
    }
    return load_library(file_stem(name), dirs, name);
}

}  // namespace pbhost

void pb::set_library_hook(LibraryHook hook)
{
    std::lock_guard<std::recursive_mutex> hold(pbhost::load_lock());
    pbhost::library_hook() = std::move(hook);
}

using namespace pbhost;

// class_new and class_addmethod take their first code as a t_atomtype before
// the "...", as the interface fixes; va_start only needs its position, which
// is the same for an int.  Clang warns about the enum's promotion there.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The class of named arrays.  No object of it is ever created; arrays are
// found with pd_findbyclass(name, garray_class).
static t_class g_array_class = [] {
    t_class c;
    c.name = gensym("array");
    return c;
}();
t_class *garray_class = &g_array_class;

extern "C" {

t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod,
                   size_t size, int flags, t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    std::vector<t_atomtype> codes = read_codes(arg1, ap);
    va_end(ap);
    if (!name) name = &s_;
    auto *c = new t_class;
    c->name = name;
    c->newmethod = newmethod;
    c->freemethod = freemethod;
    c->size = size < sizeof(t_object) ? sizeof(t_object) : size;
    c->flags = flags;
    if (!codes_callable(codes) || (!codes.empty() && codes[0] == A_CANT)) {
        console_line(pb::ConsoleLevel::error,
                     std::string(name->s_name) +
                         ": creation argument codes not supported; the class "
                         "takes no arguments",
                     nullptr);
        codes.clear();
    }
    c->newcodes = std::move(codes);
    bool redefined = false;
    {
        std::lock_guard<std::mutex> hold(registry_lock());
        auto [it, fresh] = registry().emplace(name, c);
        if (!fresh) {
            it->second = c;  // objects made earlier keep their old class
            redefined = true;
        }
    }
    if (loading) loading->classes.push_back(name->s_name);
    if (redefined)
        console_line(pb::ConsoleLevel::post,
                     std::string("warning: class '") + name->s_name + "' redefined",
                     nullptr);
    return c;
}

void class_addmethod(t_class *c, t_method method, t_symbol *sel,
                     t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    std::vector<t_atomtype> codes = read_codes(arg1, ap);
    va_end(ap);
    if (!c || !sel) return;
    if (!codes_callable(codes)) {
        console_line(pb::ConsoleLevel::error,
                     std::string(c->name->s_name) + ": method '" +
                         sel->s_name + "' has argument codes that cannot be "
                         "called; not bound",
                     nullptr);
        return;
    }
    // nullfn bound to "signal" marks a signal class: its first inlet takes a
    // signal, without a float field, unless class_domainsignalin gives one.
    if (sel == &s_signal && method == reinterpret_cast<t_method>(nullfn) &&
        c->signal_offset < 0)
        c->signal_offset = 0;
    static t_symbol *dsp = gensym("dsp");
    if (sel == dsp) {
        // Bound any other way, the signal chain's method could be called by
        // a message with the wrong arguments.
        if (codes.size() != 1 || codes[0] != A_CANT) {
            console_line(pb::ConsoleLevel::error,
                         std::string(c->name->s_name) +
                             ": method 'dsp' must be bound with A_CANT (it is called "
                             "with the signals, never by a message); not bound",
                         nullptr);
            return;
        }
        c->dsp = method;
        return;
    }
    // The three special selectors bound by name act like class_addbang etc.
    if (sel == &s_bang && codes.empty()) {
        c->bang = method;
        return;
    }
    if (sel == &s_float && codes.size() == 1 && codes[0] == A_FLOAT) {
        c->floatm = method;
        return;
    }
    if (sel == &s_list && codes.size() == 1 && codes[0] == A_GIMME) {
        c->list = method;
        return;
    }
    for (Method &m : c->methods) {
        if (m.sel == sel) {
            m.fn = method;
            m.codes = std::move(codes);
            return;
        }
    }
    c->methods.push_back(Method{sel, method, std::move(codes)});
}

void class_addbang(t_class *c, t_method method)
{
    if (c) c->bang = method;
}
void class_addfloat(t_class *c, t_method method)
{
    if (c) c->floatm = method;
}
void class_addlist(t_class *c, t_method method)
{
    if (c) c->list = method;
}

void class_domainsignalin(t_class *c, int offset)
{
    if (!c) return;
    // The field must lie inside the record, after the header.
    if (offset < static_cast<int>(sizeof(t_object)) ||
        static_cast<size_t>(offset) + sizeof(t_float) > c->size) {
        console_line(pb::ConsoleLevel::error,
                     std::string(c->name->s_name) +
                         ": signal inlet float field outside the record; "
                         "numbers to the first inlet are ignored",
                     nullptr);
        c->signal_offset = 0;  // a signal inlet without a float field
        return;
    }
    c->signal_offset = offset;
}

}  // extern "C"
