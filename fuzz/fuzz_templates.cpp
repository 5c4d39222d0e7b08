// The template file reader of dudi~ (and the writer, on what was read):
// the first two bytes choose the filters and inputs, the rest is the file.
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in{data, size};
    const int nfilters = 1 + in.u8() % 50, nsigs = 1 + in.u8() % 8;
    fuzz::write_scratch("t.txt", in.p, in.n);
    fuzz::begin_checked();
    {
        pb::Runtime rt({.sample_rate = 44100, .block_size = 64});
        rt.add_plugin_dir(PB_PLUGIN_DIR);
        rt.set_console([](pb::ConsoleLevel, std::string_view, const void *) {});
        t_object *d = rt.create("dudi~", pb::atoms("-nfilters", nfilters, "-nsigs", nsigs),
                                fuzz::scratch());
        if (!d) std::abort();
        rt.send(d, 0, "read", pb::atoms("t.txt"));
        rt.send_bang(d, 0);  // matches against whatever was read
        rt.run_blocks(4);
        rt.send(d, 0, "write", pb::atoms("out.txt"));
        rt.send(d, 0, "read", pb::atoms("out.txt"));
        rt.destroy(d);
    }
    fuzz::end_checked();
    return 0;
}
