// getbytes/resizebytes/freebytes and the checked memory mode.
//
// Every block is recorded (address, size, who made it) so that a checked run
// can tell a wrong size or an unknown block at free/resize time and find the
// blocks that objects left behind.  Recording is cheap next to what plug-ins
// allocate (constructors and rebuilds only); problems are only collected
// while checked mode is on.
#include "internal.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

struct Block {
    std::size_t size;
    const char *owner;    // class name of the object that made it, or null
    std::uint64_t epoch;  // runtime generation it was made in
};

struct MemState {
    bool checked = false;
    std::unordered_map<void *, Block> blocks;
    std::vector<std::string> problems;
    std::uint64_t perform_allocs = 0;
    bool in_perform = false;
    std::uint64_t epoch = 1;
};

// Process-wide and never destroyed: plug-ins may free static data late.
MemState &mem()
{
    static auto *m = new MemState;
    return *m;
}

void problem(std::string text)
{
    MemState &m = mem();
    if (m.checked) m.problems.push_back(std::move(text));
}

[[noreturn]] void out_of_memory(std::size_t n)
{
    std::fprintf(stderr, "patchbay: out of memory (%zu bytes)\n", n);
    std::abort();
}

void record(void *p, std::size_t n)
{
    MemState &m = mem();
    m.blocks[p] = Block{n, pbhost::g_memory_context, m.epoch};
    if (m.in_perform) m.perform_allocs++;
}

}  // namespace

namespace pbhost {

const char *g_memory_context = nullptr;
void memory_set_in_perform(bool on) { mem().in_perform = on; }

namespace {

void report_leaks(const char *owner)
{
    MemState &m = mem();
    for (auto &[p, b] : m.blocks) {
        if (!b.owner || b.epoch != m.epoch || (owner && b.owner != owner)) continue;
        problem("leak: " + std::to_string(b.size) + " bytes allocated by " + b.owner +
                " still held after its objects were destroyed");
        b.owner = nullptr;  // reported once
    }
}

}  // namespace

void memory_objects_gone(const char *owner)
{
    if (mem().checked) report_leaks(owner);
}

void memory_runtime_ended()
{
    report_leaks(nullptr);
    mem().epoch++;
}

}  // namespace pbhost

extern "C" {

void *getbytes(size_t n)
{
    void *p = std::calloc(n ? n : 1, 1);
    if (!p) out_of_memory(n);
    record(p, n);
    return p;
}

void *resizebytes(void *block, size_t oldsize, size_t newsize)
{
    if (!block) {
        if (oldsize) problem("resize of a null block with size " +
                             std::to_string(oldsize));
        return getbytes(newsize);
    }
    MemState &m = mem();
    auto it = m.blocks.find(block);
    Block info{oldsize, pbhost::g_memory_context, m.epoch};
    if (it == m.blocks.end()) {
        problem("resize of an unknown block (" + std::to_string(oldsize) +
                " bytes passed)");
    } else {
        if (it->second.size != oldsize)
            problem("resize passes " + std::to_string(oldsize) +
                    " bytes for a block of " +
                    std::to_string(it->second.size));
        info = it->second;
        m.blocks.erase(it);
    }
    // Zero-fill the growth from the true old size when it is known, so a
    // wrong size passed by the caller cannot expose stale bytes.
    std::size_t known = info.size;
    void *p = std::realloc(block, newsize ? newsize : 1);
    if (!p) out_of_memory(newsize);
    if (newsize > known)
        std::memset(static_cast<char *>(p) + known, 0, newsize - known);
    m.blocks[p] = Block{newsize, info.owner ? info.owner : pbhost::g_memory_context,
                        info.epoch};
    if (m.in_perform) m.perform_allocs++;
    return p;
}

void freebytes(void *block, size_t n)
{
    if (!block) return;
    MemState &m = mem();
    auto it = m.blocks.find(block);
    if (it == m.blocks.end()) {
        problem("free of an unknown block (" + std::to_string(n) +
                " bytes passed)");
        // Not ours: releasing it could corrupt the heap, so leave it.
        return;
    }
    if (it->second.size != n)
        problem("free passes " + std::to_string(n) + " bytes for a block of " +
                std::to_string(it->second.size));
    m.blocks.erase(it);
    std::free(block);
}

}  // extern "C"

namespace pb::memory {

void set_checked(bool on) { mem().checked = on; }
bool checked() { return mem().checked; }
std::vector<std::string> problems() { return mem().problems; }
std::size_t live_blocks() { return mem().blocks.size(); }
std::size_t live_bytes()
{
    std::size_t total = 0;
    for (auto &[p, b] : mem().blocks) total += b.size;
    return total;
}
std::uint64_t perform_allocations() { return mem().perform_allocs; }
void clear()
{
    mem().problems.clear();
    mem().perform_allocs = 0;
}

}  // namespace pb::memory
