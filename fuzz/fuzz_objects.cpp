// Creation arguments and messages of every plug-in, with signal blocks in
// between: a class, its arguments, then a sequence of messages (selectors
// from every class, arguments of any bits) and blocks of fuzzed samples.
#include "fuzz_input.hpp"

namespace {

const std::vector<const char *> classes = {"dudi~", "pique", "choice", "loop~", "nudge~"};
// The flags sit beside an empty name and plain words, so an option can be followed by a missing,
// wrong or unrelated value.
const std::vector<const char *> words = {
    "-npts", "-hop", "-nsigs", "-nfilters", "-halftones", "-overlap", "-firstbin",
    "-minbandwidth", "-spew", "x", "", "a", "b"};
const std::vector<const char *> selectors = {
    "bang", "float", "list", "thresh", "mask", "debounce", "minvel", "attack-frames",
    "attack-bins", "useloudness", "spew", "debug", "learn", "forget", "print", "errthresh",
    "add", "clear", "set", "symbol", "nosuch"};

}  // namespace

// Bytes are consumed in a fixed order: block size, class, creation arguments, then up to 64 steps
// until the input runs out. Each step either sends one message or refills the samples and runs
// blocks, so state left by one message carries into later signal processing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in{data, size};
    const int blocks[] = {1, 4, 16, 64};
    const int block = blocks[in.u8() % 4];
    const char *cls = classes[in.u8() % classes.size()];
    std::vector<t_atom> args;
    for (int k = in.u8() % 8; k > 0; k--) args.push_back(in.atom(words));
    // A window of a million points is allowed, but too slow to fuzz with.
    for (std::size_t i = 0; i + 1 < args.size(); i++)
        if (args[i].a_type == A_SYMBOL && !std::strcmp(args[i].a_w.w_symbol->s_name, "-npts") &&
            args[i + 1].a_type == A_FLOAT && !(args[i + 1].a_w.w_float < 8192))
            args[i + 1].a_w.w_float = 8192;
    // The negated comparison also catches NaN, which compares false with everything: NaN or 250000
    // becomes 100000, while 500 and negative values pass unchanged.
    if (std::strcmp(cls, "pique") == 0 && !args.empty() && args[0].a_type == A_FLOAT &&
        !(args[0].a_w.w_float < 100000))
        args[0].a_w.w_float = 100000;
    fuzz::begin_checked();
    {
        pb::Runtime rt({.sample_rate = 44100, .block_size = block});
        rt.add_plugin_dir(PB_PLUGIN_DIR);
        rt.set_console([](pb::ConsoleLevel, std::string_view, const void *) {});
        t_object *obj = rt.create(cls, args, fuzz::scratch());
        if (obj) {
            // The feeds of all signal inlets hold this by reference, so refilling it changes what
            // the next blocks receive.
            std::vector<float> samples;
            for (int i = 0; i < rt.inlet_count(obj); i++)
                if (rt.is_signal_inlet(obj, i))
                    rt.feed(obj, i, [&samples](t_sample *out, int n) {
                        // Each block restarts at the first sample: three samples in a block of
                        // four give s0, s1, s2, s0. An empty vector gives silence and avoids a
                        // modulo by zero.
                        for (int j = 0; j < n; j++)
                            out[j] = samples.empty() ? 0.0f : samples[std::size_t(j) % samples.size()];
                    });
            for (int steps = 0; !in.empty() && steps < 64; steps++) {
                if (in.u8() % 3) {
                    const char *sel = selectors[in.u8() % selectors.size()];
                    std::vector<t_atom> a;
                    for (int k = in.u8() % 12; k > 0; k--) a.push_back(in.atom(words));
                    // An object without inlets would make this a modulo by zero, hence the minimum
                    // of 1.
                    int inlet = in.u8() % std::max(1, rt.inlet_count(obj));
                    if (!std::strcmp(sel, "list")) rt.send_list(obj, inlet, a);
                    else if (!std::strcmp(sel, "bang")) rt.send_bang(obj, inlet);
                    else if (!std::strcmp(sel, "float")) rt.send_float(obj, inlet, in.f32());
                    else rt.send(obj, inlet, sel, a);
                } else {
                    // Cleared first, so a drawn count of 0 makes the following one to eight blocks
                    // silent.
                    samples.clear();
                    for (int k = in.u8() % 16; k > 0; k--) samples.push_back(in.f32());
                    rt.run_blocks(1 + in.u8() % 8);
                }
            }
            rt.destroy(obj);
        }
    }
    fuzz::end_checked();
    return 0;
}
