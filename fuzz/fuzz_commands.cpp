// The option and sound-file paths of `patchbay onsets` and `patchbay
// peaks`, in process: the first byte picks the command, words up to a zero
// byte (one per line) are options, the rest is the sound file.  Options that
// start processes, write files or read standard input are left out.
#include "fuzz_input.hpp"
#include "patchbay/commands.hpp"

#include <algorithm>
#include <set>
#include <sstream>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in{data, size};
    const bool peaks = in.u8() & 1;
    const std::uint8_t *zero = static_cast<const std::uint8_t *>(std::memchr(in.p, 0, in.n));
    std::size_t nopt = zero ? std::size_t(zero - in.p) : in.n;
    std::string opts(reinterpret_cast<const char *>(in.p), nopt);
    std::string path = fuzz::write_scratch("in.snd", in.p + std::min(nopt + 1, in.n),
                                           in.n - std::min(nopt + 1, in.n));
    static const std::set<std::string> allowed = {
        "--args", "--send", "--block", "--channels", "--start", "--end", "--learn",
        "--format", "--latency", "--spectra", "-v", "--npoints", "--at", "--hop", "--max",
        "--errthresh", "--channel"};
    std::vector<std::string> words = {peaks ? "peaks" : "onsets"};
    std::istringstream ls(opts);
    bool take_value = false;
    for (std::string w; std::getline(ls, w);) {
        if (take_value) {
            // Windows and blocks stay small enough to fuzz quickly; file
            // messages stay out of the working folder.
            if (w.find("-npts") != std::string::npos || w.find("read") != std::string::npos ||
                w.find("write") != std::string::npos)
                break;
            words.push_back(w);
            take_value = false;
            continue;
        }
        std::string name = w.substr(0, w.find('='));
        if (!allowed.count(name)) continue;
        if (name == "--block" || name == "--npoints" || name == "--hop") {
            long n = std::atol(w.find('=') == std::string::npos ? "" : w.c_str() + w.find('=') + 1);
            if (w.find('=') == std::string::npos || n < 16 || n > 65536) continue;
        }
        words.push_back(w);
        take_value = w.find('=') == std::string::npos && name != "--spectra" && name != "-v";
    }
    if (take_value) words.pop_back();
    if (!peaks) words.push_back("-q");
    words.push_back(path);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (peaks) pbcli::cmd_peaks(int(words.size()), argv.data());
    else pbcli::cmd_onsets(int(words.size()), argv.data());
    return 0;
}
