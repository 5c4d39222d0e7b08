// runtime.hpp: the embedding API of patchbay's host runtime.
//
// A program embeds the runtime the way it would embed any audio engine:
//
//   pb::Runtime rt({.sample_rate = 48000, .block_size = 64});
//   rt.add_plugin_dir("build/plugins");
//   rt.set_console([](pb::ConsoleLevel lvl, std::string_view text,
//                     const void *obj) { ... });
//   rt.set_outlet_hook([](t_object *from, int outlet, t_symbol *sel,
//                         int argc, const t_atom *argv) { ... });
//   t_object *d = rt.create("dudi~", pb::atoms("-nsigs", 2));
//   rt.feed(d, 0, [&](t_sample *out, int n) { /* n samples */ });
//   rt.run_blocks(100);            // signal passes, then due clocks
//   rt.send(d, 0, "thresh", pb::atoms(3, 8));
//   rt.destroy(d);
//
// Plug-in state is process-wide (each setup entry runs once per process), so
// classes outlive a Runtime; objects, connections, clocks, arrays and logical
// time belong to it.
//
// Threads.  A process may hold any number of Runtimes at once.  Each is used
// from one thread at a time (any thread, but never two at once); different
// Runtimes may run in different threads concurrently.  Loading plug-ins and
// registering classes are safe from any thread (one process-wide lock, never
// taken by a running block).  The one call any thread may make on a Runtime
// while another thread drives it is queue_message, which is lock-free.
//
// While a Runtime call runs, that runtime is its thread's current one: the
// plug-in functions called from inside it (post, clock_new, pd_findbyclass,
// sys_getsr, ...) act on it.  Outside any call, plug-in functions called by
// the program itself act on the runtime of a Runtime::Scope, else on the
// only live Runtime if there is exactly one.
#ifndef PATCHBAY_RUNTIME_HPP
#define PATCHBAY_RUNTIME_HPP

#include "plugin_api.h"

#include <cstddef>
#include <cstdint>
#include <compare>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the runtime library exports besides the plug-in interface.
#define PB_API __attribute__((visibility("default")))

namespace pb {

// Atoms built from C++ values: pb::atoms(1, "foo", 2.5f) gives
// {float 1, symbol foo, float 2.5}.  Numbers become floats, strings symbols.
PB_API t_atom atom(float f);
PB_API t_atom atom(double f);
PB_API t_atom atom(int f);
PB_API t_atom atom(const char *s);
PB_API t_atom atom(std::string_view s);
PB_API t_atom atom(t_symbol *s);
template <typename... T>
std::vector<t_atom> atoms(T &&...values)
{
    return std::vector<t_atom>{atom(std::forward<T>(values))...};
}

enum class ConsoleLevel { post, error };

// The plug-in folder that comes with this runtime library: installed,
// <libdir>/patchbay/plugins beside the library; in a build tree, the build's
// plugins/ folder.  Empty when neither exists.
PB_API std::string builtin_plugin_dir();

// A plug-in library as loaded into this process.
struct LoadedLibrary {
    std::string path;                  // the file opened (absolute when it can be resolved)
    std::vector<std::string> classes;  // the classes its setup registered, in order
};
// Called for each plug-in library once its setup has run (once per
// process), on the thread that loaded it; null: nothing is called.  One
// hook for the process, for tools that say where their classes come from.
using LibraryHook = std::function<void(const LoadedLibrary &library)>;
PB_API void set_library_hook(LibraryHook hook);

// Receives every console line: the formatted text alone (no prefix; one
// trailing newline removed).  object is the object pd_error named, else null.
using ConsoleSink = std::function<void(ConsoleLevel level,
                                       std::string_view text,
                                       const void *object)>;

// Receives every message that leaves an object's message outlet, before it
// is delivered to the outlet's connections.  sel is &s_bang, &s_float,
// &s_symbol, &s_list (for outlet_list, whatever its length) or the selector.
using OutletHook = std::function<void(t_object *from, int outlet,
                                      t_symbol *sel, int argc,
                                      const t_atom *argv)>;

// Writes the next n samples of a fed signal inlet into out.
using SignalFeeder = std::function<void(t_sample *out, int n)>;

// The elements of a named array as floats, read and written in place (one
// float per t_word of the array's storage).  A random-access range:
// view[i], begin()/end(), size().
class ArrayView {
  public:
    class iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = float;
        using difference_type = std::ptrdiff_t;
        using pointer = float *;
        using reference = float &;
        iterator() = default;
        explicit iterator(t_word *w) : w_(w) {}
        float &operator*() const { return w_->w_float; }
        float *operator->() const { return &w_->w_float; }
        float &operator[](difference_type i) const { return w_[i].w_float; }
        iterator &operator++() { ++w_; return *this; }
        iterator operator++(int) { iterator t = *this; ++w_; return t; }
        iterator &operator--() { --w_; return *this; }
        iterator operator--(int) { iterator t = *this; --w_; return t; }
        iterator &operator+=(difference_type d) { w_ += d; return *this; }
        iterator &operator-=(difference_type d) { w_ -= d; return *this; }
        friend iterator operator+(iterator a, difference_type d) { return a += d; }
        friend iterator operator+(difference_type d, iterator a) { return a += d; }
        friend iterator operator-(iterator a, difference_type d) { return a -= d; }
        friend difference_type operator-(iterator a, iterator b) { return a.w_ - b.w_; }
        friend bool operator==(iterator a, iterator b) { return a.w_ == b.w_; }
        friend auto operator<=>(iterator a, iterator b) { return a.w_ <=> b.w_; }

      private:
        t_word *w_ = nullptr;
    };

    ArrayView() = default;
    ArrayView(t_word *words, std::size_t size) : words_(words), size_(size) {}
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float &operator[](std::size_t i) const { return words_[i].w_float; }
    iterator begin() const { return iterator(words_); }
    iterator end() const { return iterator(words_ + size_); }
    t_word *words() const { return words_; }  // the storage itself

  private:
    t_word *words_ = nullptr;
    std::size_t size_ = 0;
};

struct Options {
    float sample_rate = 44100.0f;
    int block_size = 64;
    // Let an object's signal output use the memory of one of its inputs
    // where the graph allows it.  Off: every output has its own vector.
    bool share_buffers = true;
    // Messages queue_message can hold before the next block (rounded up to
    // a power of two); more are refused until that block takes them.
    int message_queue = 256;
    // Deliveries one message from outside (send, a queued message, a clock's
    // output) may set off, counting every hop through connections; beyond
    // it the rest are dropped with one console error.  Ends loops of
    // connections that fan out, which nesting alone does not bound.
    long delivery_budget = 1000000;
};

// Checked memory mode (process-wide, since getbytes is).  When on, every
// block from getbytes/resizebytes is recorded; a free or resize that passes
// a size other than the block's, or of an unknown block, is a problem;
// blocks still held are leaks.
namespace memory {
PB_API void set_checked(bool on);
PB_API bool checked();
// Problems found since the last clear, one readable line each.
PB_API std::vector<std::string> problems();
// Blocks currently held (checked mode only): count and bytes.
PB_API std::size_t live_blocks();
PB_API std::size_t live_bytes();
// Allocations (getbytes/resizebytes) made while a perform routine ran.
PB_API std::uint64_t perform_allocations();
PB_API void clear();
}  // namespace memory

class PB_API Runtime {
  public:
    struct Impl;

    explicit Runtime(Options options = {});
    ~Runtime();  // destroys every object left, in reverse order of creation
    Runtime(const Runtime &) = delete;
    Runtime &operator=(const Runtime &) = delete;

    // Makes rt its thread's current runtime for the guard's life, for
    // plug-in functions the program calls itself between Runtime calls
    // (say clock_delay or pd_findbyclass in a test) when several are live.
    class PB_API Scope {
      public:
        explicit Scope(Runtime &rt);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        Impl *saved_;
    };

    float sample_rate() const;
    int block_size() const;
    void set_share_buffers(bool on);  // takes effect at the next rebuild

    // Folders searched for plug-in libraries, in the order added.
    void add_plugin_dir(std::string dir);
    const std::vector<std::string> &plugin_dirs() const;
    // Loads lib<name>.so ("~" written "_tilde") from the plug-in folders and
    // runs its setup (once per process), registering every class it makes:
    // for a library whose classes are not all named after it.  Creating a
    // class loads the library named after it by itself.  True if the
    // library is loaded (now or before); false after a console error.
    bool load_library(std::string_view name);
    // Folders canvas_open searches after the patch folder.
    void add_search_path(std::string dir);

    void set_console(ConsoleSink sink);  // null: back to standard error
    void set_outlet_hook(OutletHook hook);

    // Creates an object of class_name (loading its plug-in if needed) with
    // the creation arguments; patch_dir becomes its canvas folder.  Returns
    // null after a console error naming the problem (unknown class, missing
    // library or setup entry, constructor refusal).
    t_object *create(std::string_view class_name,
                     std::span<const t_atom> args = {},
                     std::string patch_dir = ".");
    // Runs the destructor and releases the object; its connections, feeds
    // and probes go with it.
    void destroy(t_object *obj);

    int inlet_count(const t_object *obj) const;
    int outlet_count(const t_object *obj) const;
    bool is_signal_inlet(const t_object *obj, int inlet) const;
    bool is_signal_outlet(const t_object *obj, int outlet) const;
    std::string class_name(const t_object *obj) const;

    // Connects outlet of from to inlet of to.  Signal outlets go to signal
    // inlets, message outlets to any inlet.  False, with a console error, on
    // a bad index or a kind mismatch.
    bool connect(t_object *from, int outlet, t_object *to, int inlet);
    bool disconnect(t_object *from, int outlet, t_object *to, int inlet);

    // Delivers one message to an inlet now.  Inlet 0 dispatches by the
    // class's methods; a number to a signal inlet other than the first is
    // ignored with a console error.  Errors (no method, bad arguments) go to
    // the console and call nothing.
    void send(t_object *to, int inlet, t_symbol *sel,
              std::span<const t_atom> args = {});
    void send(t_object *to, int inlet, std::string_view sel,
              std::span<const t_atom> args = {});
    void send_bang(t_object *to, int inlet = 0);
    void send_float(t_object *to, int inlet, float f);
    void send_list(t_object *to, int inlet, std::span<const t_atom> args);

    // Messages from other threads.  Any thread may call queue_message at any
    // time, also while the runtime's own thread runs blocks: it copies the
    // message into a bounded ring without locking, allocating or waiting,
    // and returns false when the ring is full (message_queue messages
    // waiting) or the message has more than max_queued_atoms atoms.  Queued
    // messages are delivered at the start of the next block, before its
    // signal pass, in the order queued, at that block's logical time, exactly
    // as send would.  A message whose object was destroyed meanwhile is
    // dropped with a console error.  The std::string_view form interns the
    // selector first (gensym takes the symbol table's lock): for a strictly
    // lock-free call, make the t_symbol once beforehand.
    static constexpr int max_queued_atoms = 32;
    bool queue_message(t_object *to, int inlet, t_symbol *sel,
                       std::span<const t_atom> args = {});
    bool queue_message(t_object *to, int inlet, std::string_view sel,
                       std::span<const t_atom> args = {});

    // Signal I/O.  A fed signal inlet adds the feeder's samples to whatever
    // its connections bring (after them), and counts as connected: a first
    // inlet's held float no longer applies.  Feeders run at the start of
    // each signal pass.  Null removes the feed.
    void feed(t_object *to, int inlet, SignalFeeder feeder);
    // The samples of a signal outlet after the last signal pass (block_size
    // samples), or null for a bad index; zeros for an object not in the
    // chain yet.  Valid until the next block.  Reading an outlet marks it:
    // from the next rebuild on its memory is never shared with a later
    // object's output, so call it once before running to read every block.
    const t_sample *signal_out(const t_object *from, int outlet);

    // Runs n blocks: each delivers the queued messages, rebuilds the chain
    // if objects or connections changed, runs the signal pass, advances logical time by one block and
    // fires the clocks that came due, in order of due time (ties in the order
    // armed).  after_pass(), if given, runs after the signal pass of each
    // block and before its clocks.
    void run_blocks(int n, const std::function<void()> &after_pass = {});
    void rebuild();          // rebuilds the chain now
    double now_ms() const;   // current logical time
    std::uint64_t blocks_run() const;

    // Named float arrays, the storage plug-ins reach with pd_findbyclass and
    // garray_getfloatwords: what either side writes the other reads.
    // array_create makes or resizes one (values kept up to the new size, new
    // elements zero) and returns its elements; more than max_array_size
    // elements is a console error and gives an empty view.  A view stays
    // valid until the array is resized or deleted.  Making, resizing or
    // deleting an array rebuilds the chain before the next block (dsp methods
    // fetch their arrays again); the memory a plug-in fetched before stays
    // readable until that rebuild.
    static constexpr int max_array_size = 1 << 27;  // 134217728 elements (1 GiB)
    ArrayView array_create(std::string_view name, int size);
    ArrayView array_data(std::string_view name);  // empty if none
    void array_delete(std::string_view name);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pb

#endif  // PATCHBAY_RUNTIME_HPP
