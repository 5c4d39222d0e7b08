// Shared helpers for the runtime tests: a runtime whose console and outlet
// messages are captured as text lines.
#ifndef PB_TESTS_HOST_FIXTURE_HPP
#define PB_TESTS_HOST_FIXTURE_HPP

#include "host/runtime.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace pbtest {

inline std::string num(double v)
{
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
inline std::string numf(float v)
{
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

inline std::string atoms_text(int argc, const t_atom *argv)
{
    std::string s;
    for (int i = 0; i < argc; i++) {
        s += ' ';
        s += argv[i].a_type == A_FLOAT ? numf(argv[i].a_w.w_float)
                                       : std::string(argv[i].a_w.w_symbol->s_name);
    }
    return s;
}

// A runtime with every console line in `console` ("post: ..." or
// "error: ...") and every outlet message in `out` ("OBJ OUTLET SEL ARGS").
struct Captured {
    pb::Runtime rt;
    std::vector<std::string> console;
    std::vector<std::string> out;
    std::vector<const void *> error_objects;

    explicit Captured(pb::Options opt = {}) : rt(opt)
    {
        rt.set_console([this](pb::ConsoleLevel lvl, std::string_view text,
                              const void *obj) {
            console.push_back((lvl == pb::ConsoleLevel::post ? "post: " : "error: ") +
                              std::string(text));
            if (lvl == pb::ConsoleLevel::error) error_objects.push_back(obj);
        });
        rt.set_outlet_hook([this](t_object *from, int outlet, t_symbol *sel,
                                  int argc, const t_atom *argv) {
            out.push_back(name_of(from) + " " + std::to_string(outlet) + " " +
                          sel->s_name + atoms_text(argc, argv));
        });
    }
    ~Captured()
    {
        // Objects go first, while the captures still exist.
        for (auto it = made.rbegin(); it != made.rend(); ++it) rt.destroy(it->first);
        made.clear();
    }

    t_object *make(const std::string &name, std::string_view cls,
                   std::vector<t_atom> args = {}, std::string dir = ".")
    {
        t_object *o = rt.create(cls, args, dir);
        if (o) made.emplace_back(o, name);
        return o;
    }
    void drop(t_object *o)
    {
        std::erase_if(made, [&](auto &p) { return p.first == o; });
        rt.destroy(o);
    }
    std::string name_of(const t_object *o) const
    {
        for (auto &p : made)
            if (p.first == o) return p.second;
        return "?";
    }
    std::vector<std::pair<t_object *, std::string>> made;
};

}  // namespace pbtest

#endif
