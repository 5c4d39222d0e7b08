// The runtime embedded in a small program: nudge~ shifts a ramp, choice
// answers a query.  Against an installed patchbay:
//   g++ -std=c++20 examples/embed.cpp $(pkg-config --cflags --libs patchbay) -o embed
// or, from the top of the tree after make build:
//   g++ -std=c++20 -Ibuild/include examples/embed.cpp -Lbuild/lib -lpbhost
//       -Wl,-rpath,$PWD/build/lib -o embed
// and ./embed from any folder.
#include <patchbay/runtime.hpp>

#include <cstdio>

int main()
{
    pb::Runtime rt({.sample_rate = 48000, .block_size = 64});
    rt.add_plugin_dir(pb::builtin_plugin_dir());  // the plug-ins installed with the runtime
    rt.set_console([](pb::ConsoleLevel level, std::string_view text, const void *) {
        std::printf("%s: %.*s\n", level == pb::ConsoleLevel::post ? "post" : "error",
                    int(text.size()), text.data());
    });
    rt.set_outlet_hook([](t_object *, int outlet, t_symbol *sel, int argc, const t_atom *argv) {
        std::printf("outlet %d: %s", outlet, sel->s_name);
        for (int i = 0; i < argc; i++)
            std::printf(" %g", atom_getfloatarg(i, argc, argv));
        std::printf("\n");
    });

    // A signal object: feed its inlet, run blocks, read its outlet.
    t_object *n = rt.create("nudge~", pb::atoms(3));
    if (!n)
        return 1;
    rt.feed(n, 0, [](t_sample *out, int len) {
        for (int i = 0; i < len; i++)
            out[i] = t_sample(i);
    });
    rt.run_blocks(1);  // the signal pass, then the clocks that came due
    const t_sample *y = rt.signal_out(n, 0);
    std::printf("nudge~ 3: %g %g ... %g %g\n", y[0], y[1], y[60], y[63]);

    // A message object: its answers arrive through the outlet hook.
    t_object *c = rt.create("choice");
    rt.send(c, 0, "add", pb::atoms(1, 0));
    rt.send(c, 0, "add", pb::atoms(0, 1));
    rt.send(c, 0, "list", pb::atoms(0.2, 0.9));
    rt.destroy(c);
    rt.destroy(n);
    return 0;
}
