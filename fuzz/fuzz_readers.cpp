// The readers of the text files a user hands the commands: settings files
// (read, then written back and read again), reference onsets for score and
// tune (read, then matched against themselves shifted) and template files
// as the classify stage reads them (then an onset matched and learned).
// The first byte picks the reader, the next two a template store's shape;
// the rest is the file.
#include "fuzz_input.hpp"
#include "pipeline/onset_settings.hpp"
#include "pipeline/scoring.hpp"
#include "pipeline/templates.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in{data, size};
    const int which = in.u8() % 3;
    const int nfilters = 1 + in.u8() % 50, ninputs = 1 + in.u8() % 8;
    const std::string path = fuzz::write_scratch("file.txt", in.p, in.n);
    std::string err;
    if (which == 0) {
        pbpipe::OnsetSettings s;
        if (!pbpipe::read_settings(path, s, err)) return 0;
        // What was read writes out as a file that reads back the same: read
        // and written again, it is the same file.
        auto write = [](const std::string &to, const pbpipe::OnsetSettings &from) {
            std::FILE *f = std::fopen(to.c_str(), "w");
            if (!f) std::abort();
            pbpipe::write_settings(f, from);
            std::fclose(f);
            std::ifstream back(to, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(back), {});
        };
        const std::string again = fuzz::scratch() + "/again.settings";
        const std::string once = write(again, s);
        pbpipe::OnsetSettings t;
        if (!pbpipe::read_settings(again, t, err)) std::abort();
        if (write(again, t) != once) std::abort();
    } else if (which == 1) {
        std::vector<pbpipe::Event> ev;
        if (!pbpipe::parse_events(std::string_view(reinterpret_cast<const char *>(in.p), in.n), ev, err))
            return 0;
        std::vector<double> ref = pbpipe::event_times(ev), det = ref;
        for (double &t : det) t += 0.01;
        for (const auto &p : pbpipe::match_onsets(ref, det, 0.05))
            if (p.ref >= ref.size() || p.det >= det.size()) std::abort();
    } else {
        pbpipe::TemplateStore store(ninputs, nfilters);
        int dropped = 0;
        if (!store.read(path, dropped)) return 0;
        pbpipe::OnsetReport r;
        r.spectra.assign(std::size_t(ninputs), std::vector<float>(std::size_t(nfilters), 1.0f));
        const int g = store.match(r);
        // A group, or 0 with none; -1 only where no group scores at all.
        if (g < -1 || g >= std::max(store.groups(), 1)) std::abort();
        store.learn(1);
        store.train(r);
    }
    return 0;
}
