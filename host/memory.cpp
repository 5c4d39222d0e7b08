// getbytes/resizebytes/freebytes and the checked memory mode.
//
// Every block is recorded (address, size, who made it) so that a checked run
// can tell a wrong size or an unknown block at free/resize time and find the
// blocks that objects left behind.  Recording is cheap next to what plug-ins
// allocate (constructors and rebuilds only); problems are only collected
// while checked mode is on.
//
// Several runtimes may allocate from several threads at once: the record is
// kept under one lock, taken only by these calls (never in a steady block,
// where nothing allocates).  Objects of one class in several runtimes may
// share state (a cache of tables, say), so a class's blocks are reported as
// left behind only when no runtime holds an object of that class any more.
#include "internal.hpp"

#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

struct Block {
    std::size_t size;
    const char *owner;  // class name of the object that made it, or null
    const void *rt;     // the runtime it was made in, or null
};

struct MemState {
    std::mutex lock;  // guards blocks and problems
    std::atomic<bool> checked{false};
    std::unordered_map<void *, Block> blocks;
    std::vector<std::string> problems;
    std::atomic<std::uint64_t> perform_allocs{0};
    // Live objects per class (owner name), in all runtimes together.
    std::unordered_map<const char *, std::size_t> objects;
};

// Whether this thread is running a perform routine.
thread_local bool t_in_perform = false;

const void *runtime_tag() { return pbhost::current_runtime(); }

// Process-wide and never destroyed: plug-ins may free static data late.
MemState &mem()
{
    static auto *m = new MemState;
    return *m;
}

// Called with the lock held.
void problem(std::string text)
{
    MemState &m = mem();
    if (m.checked.load(std::memory_order_relaxed)) m.problems.push_back(std::move(text));
}

void count_if_in_perform()
{
    if (t_in_perform) mem().perform_allocs.fetch_add(1, std::memory_order_relaxed);
}

[[noreturn]] void out_of_memory(std::size_t n)
{
    std::fprintf(stderr, "patchbay: out of memory (%zu bytes)\n", n);
    std::abort();
}

void record(void *p, std::size_t n)
{
    MemState &m = mem();
    Block b{n, pbhost::g_memory_context, runtime_tag()};
    std::lock_guard<std::mutex> hold(m.lock);
    m.blocks[p] = b;
}

}  // namespace

namespace pbhost {

thread_local constinit const char *g_memory_context = nullptr;
void memory_set_in_perform(bool on) { t_in_perform = on; }

namespace {

// Called with the lock held.  owner null: every class without objects
// whose blocks were made in runtime rt.
void report_leaks(const char *owner, const void *rt)
{
    MemState &m = mem();
    for (auto &[p, b] : m.blocks) {
        if (!b.owner) continue;
        if (owner ? b.owner != owner : (b.rt != rt || m.objects.count(b.owner))) continue;
        problem("leak: " + std::to_string(b.size) + " bytes allocated by " + b.owner +
                " still held after its objects were destroyed");
        b.owner = nullptr;  // reported once
    }
}

}  // namespace

void memory_object_made(const char *owner)
{
    std::lock_guard<std::mutex> hold(mem().lock);
    mem().objects[owner]++;
}

void memory_object_gone(const char *owner)
{
    MemState &m = mem();
    std::lock_guard<std::mutex> hold(m.lock);
    auto it = m.objects.find(owner);
    if (it == m.objects.end() || --it->second > 0) return;
    m.objects.erase(it);
    if (m.checked.load(std::memory_order_relaxed)) report_leaks(owner, nullptr);
}

// Every block the runtime's objects left is reported (or, unchecked,
// forgotten), so a later runtime at the same address starts clean.
void memory_runtime_ended(const void *rt)
{
    std::lock_guard<std::mutex> hold(mem().lock);
    report_leaks(nullptr, rt);
}

}  // namespace pbhost

extern "C" {

void *getbytes(size_t n)
{
    void *p = std::calloc(n ? n : 1, 1);
    if (!p) out_of_memory(n);
    record(p, n);
    count_if_in_perform();
    return p;
}

void *resizebytes(void *block, size_t oldsize, size_t newsize)
{
    if (!block) {
        if (oldsize) {
            std::lock_guard<std::mutex> hold(mem().lock);
            problem("resize of a null block with size " + std::to_string(oldsize));
        }
        return getbytes(newsize);
    }
    MemState &m = mem();
    std::unique_lock<std::mutex> hold(m.lock);
    auto it = m.blocks.find(block);
    Block info{oldsize, pbhost::g_memory_context, runtime_tag()};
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
                        info.rt};
    hold.unlock();
    count_if_in_perform();
    return p;
}

void freebytes(void *block, size_t n)
{
    if (!block) return;
    MemState &m = mem();
    std::lock_guard<std::mutex> hold(m.lock);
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

void set_checked(bool on) { mem().checked.store(on); }
bool checked() { return mem().checked.load(); }
std::vector<std::string> problems()
{
    std::lock_guard<std::mutex> hold(mem().lock);
    return mem().problems;
}
std::size_t live_blocks()
{
    std::lock_guard<std::mutex> hold(mem().lock);
    return mem().blocks.size();
}
std::size_t live_bytes()
{
    std::lock_guard<std::mutex> hold(mem().lock);
    std::size_t total = 0;
    for (auto &[p, b] : mem().blocks) total += b.size;
    return total;
}
std::uint64_t perform_allocations() { return mem().perform_allocs.load(); }
void clear()
{
    std::lock_guard<std::mutex> hold(mem().lock);
    mem().problems.clear();
    mem().perform_allocs.store(0);
}

}  // namespace pb::memory
