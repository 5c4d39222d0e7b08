// pique requests: arrays of fuzzed sizes and contents (any float bits) and
// requests whose sizes, names and counts come from the bytes.
#include "fuzz_input.hpp"

// Creates one pique object, fills arrays of independent sizes from 0 to 8191, then sends up to
// four requests, some preceded by a new errthresh. Everything draws on the same bytes, so large
// arrays can leave none for requests.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in{data, size};
    const float maxpeak = float(int(in.u16()) - 100);
    const int re_size = in.u16() % 8192, im_size = in.u16() % 8192;
    const bool fill_bits = in.u8() & 1;
    fuzz::begin_checked();
    {
        pb::Runtime rt({.sample_rate = 48000, .block_size = 64});
        rt.add_plugin_dir(PB_PLUGIN_DIR);
        rt.set_console([](pb::ConsoleLevel, std::string_view, const void *) {});
        t_object *p = rt.create("pique", pb::atoms(maxpeak));
        if (!p) std::abort();
        auto fill = [&](pb::ArrayView v) {
            // When the bytes run out, the remaining elements keep the zeros array_create gave
            // them. Without fill_bits, values run from -8 to 7.9375 in steps of 1/16.
            for (std::size_t i = 0; i < v.size() && !in.empty(); i++)
                v[i] = fill_bits ? in.f32() : float(int(in.u8()) - 128) / 16.0f;
        };
        fill(rt.array_create("re", re_size));
        fill(rt.array_create("im", im_size));
        const std::vector<const char *> names = {"re", "im", "", "x"};
        for (int r = 0; r < 4 && !in.empty(); r++) {
            if (in.u8() % 4 == 0) rt.send(p, 0, "errthresh", pb::atoms(in.f32()));
            std::vector<t_atom> req;
            // Reaches 8999, past the largest array, so requests can ask for more than exists.
            req.push_back(pb::atom(float(in.u16() % 9000)));
            for (int k = 1 + in.u8() % 5; k > 0; k--) req.push_back(in.atom(names));
            rt.send_list(p, 0, req);
        }
        rt.destroy(p);
    }
    fuzz::end_checked();
    return 0;
}
