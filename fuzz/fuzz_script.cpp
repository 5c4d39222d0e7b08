// The script reader and runtime through `patchbay run --check-memory`:
// the bytes are a script.  Costs are kept small (run counts, array sizes)
// and files stay in the scratch folder (no '/' in a path).
#include "fuzz_input.hpp"
#include "patchbay/commands.hpp"
#include "patchbay/script.hpp"

#include <sstream>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size), script, line;
    std::istringstream lines(text);
    while (std::getline(lines, line)) {
        auto t = pbcli::script::tokens(line);
        if (t.empty()) continue;
        long n;
        if (t[0] == "run" && t.size() == 2 && pbcli::script::read_count(t[1], n) && n > 64)
            line = "run 64";
        if (t[0] == "array" && t.size() >= 3 && pbcli::script::read_count(t[2], n) && n > 65536)
            continue;
        if ((t[0] == "record" || t[0] == "input") && line.find('/') != std::string::npos) continue;
        if (t[0] == "send" && line.find("write") != std::string::npos && line.find('/') != std::string::npos)
            continue;
        if (t[0] == "create" && t.size() >= 3 && t[2] == "dudi~" &&
            line.find("-npts") != std::string::npos)
            continue;  // windows up to a million points: valid, too slow to fuzz
        script += line + "\n";
    }
    std::string path = fuzz::write_scratch("s.pb", script.data(), script.size());
    std::string plugins = PB_PLUGIN_DIR;
    const char *argv[] = {"run", "--check-memory", "--plugins", plugins.c_str(), path.c_str(), nullptr};
    pbcli::cmd_run(5, const_cast<char **>(argv));
    // cmd_run reports memory problems with status 1, as it does any failed
    // line: the record itself tells them apart.
    fuzz::end_checked();
    return 0;
}
