// Shared by the harnesses: the fuzzer's bytes read as small values, and the
// checked memory mode's verdict after each input.
#ifndef FUZZ_INPUT_HPP
#define FUZZ_INPUT_HPP

#include "host/runtime.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace fuzz {

// The bytes, read front to back; past the end everything reads as 0.
struct Bytes {
    const std::uint8_t *p;
    std::size_t n;
    bool empty() const { return n == 0; }
    std::uint8_t u8()
    {
        if (!n) return 0;
        n--;
        return *p++;
    }
    std::uint16_t u16() { return std::uint16_t(u8() | u8() << 8); }
    float f32()
    {
        std::uint32_t u = std::uint32_t(u16()) | std::uint32_t(u16()) << 16;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    // An atom: a raw float (any bits, NaN included), a small integer, or
    // one of the given words.
    t_atom atom(const std::vector<const char *> &words)
    {
        switch (u8() % 3) {
        case 0: return pb::atom(f32());
        case 1: return pb::atom(float(int(u16()) - 1000));
        default: return pb::atom(std::string_view(words[u8() % words.size()]));
        }
    }
};

// A scratch folder of the process, made once.
inline const std::string &scratch()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/pb-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

inline std::string write_scratch(const char *name, const void *data, std::size_t n)
{
    std::string path = scratch() + "/" + name;
    std::ofstream(path, std::ios::binary).write(static_cast<const char *>(data), std::streamsize(n));
    return path;
}

// Starts checked memory mode for one input.
inline void begin_checked()
{
    pb::memory::set_checked(true);
    pb::memory::clear();
}

// After every object is gone: a wrong size passed back, a block left
// behind or an allocation inside a perform routine is a finding.
inline void end_checked()
{
    auto problems = pb::memory::problems();
    if (pb::memory::perform_allocations() > 0) problems.push_back("allocation in perform");
    for (auto &p : problems) std::fprintf(stderr, "memory: %s\n", p.c_str());
    if (!problems.empty()) std::abort();
}

}  // namespace fuzz

#endif
