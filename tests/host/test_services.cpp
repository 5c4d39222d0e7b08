// Named arrays, canvases and file lookup, and the memory operations with
// the checked mode.
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using pbtest::Captured;

namespace {

// ---- arrays ---------------------------------------------------------------

t_word *words_of(const char *name, int *n)
{
    auto *g = static_cast<t_garray *>(pd_findbyclass(gensym(name), garray_class));
    t_word *w = nullptr;
    // Null covers both a name without an array and an array that yields no words. In the first
    // case n is not written, so callers set it beforehand.
    if (!g || !garray_getfloatwords(g, n, &w)) return nullptr;
    return w;
}

TEST(Arrays, OneStorageForPlugInsAndTheEmbedder)
{
    Captured c;
    // A missing name shows as an empty view to the embedder and as a null pointer to a plug-in.
    EXPECT_TRUE(c.rt.array_data("t").empty());
    EXPECT_EQ(pd_findbyclass(gensym("t"), garray_class), nullptr);
    pb::ArrayView a = c.rt.array_create("t", 3);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(std::vector<float>(a.begin(), a.end()), (std::vector<float>{0, 0, 0}));
    a[0] = 1, a[1] = 2, a[2] = 3;
    // The name is in use by now, yet a lookup with a null class finds nothing.
    EXPECT_EQ(pd_findbyclass(gensym("t"), nullptr), nullptr);
    // With no array given, the call returns 0 and does not touch the null output pointers.
    EXPECT_EQ(garray_getfloatwords(nullptr, nullptr, nullptr), 0);
    int n = 0;
    t_word *w = words_of("t", &n);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(w, a.words());  // the same block, read and written in place
    EXPECT_EQ(w[2].w_float, 3.0f);
    w[0].w_float = 9;  // a plug-in's write: the embedder and a second fetch see it
    EXPECT_EQ(c.rt.array_data("t")[0], 9.0f);
    EXPECT_EQ(words_of("t", &n)[0].w_float, 9.0f);
    // Growing keeps the values and zero-fills; shrinking keeps the head.
    pb::ArrayView d = c.rt.array_create("t", 5);
    EXPECT_EQ(std::vector<float>(d.begin(), d.end()), (std::vector<float>{9, 2, 3, 0, 0}));
    d = c.rt.array_create("t", 2);
    EXPECT_EQ(std::vector<float>(d.begin(), d.end()), (std::vector<float>{9, 2}));
    // Pointer and length are fetched again after the resizes; the earlier w is not used past this
    // point.
    ASSERT_NE(words_of("t", &n), nullptr);
    EXPECT_EQ(n, 2);
    c.rt.array_delete("t");
    EXPECT_EQ(pd_findbyclass(gensym("t"), garray_class), nullptr);
    EXPECT_TRUE(c.rt.array_data("t").empty());
}

TEST(Arrays, SizeLimitAndLargeArraysCostNothingPerRequest)
{
    Captured c;
    // One element over the limit of 134217728 is refused whole: the view is empty, one error is
    // printed and no array is left under the name.
    EXPECT_TRUE(c.rt.array_create("big", pb::Runtime::max_array_size + 1).empty());
    EXPECT_EQ(c.console, std::vector<std::string>{
                             "error: array big: 134217729 elements is more than the limit of "
                             "134217728"});
    EXPECT_EQ(pd_findbyclass(gensym("big"), garray_class), nullptr);
    // 50 million elements: a request hands out the block, copies nothing.
    pb::ArrayView a = c.rt.array_create("big", 50000000);
    ASSERT_EQ(a.size(), 50000000u);
    a[49999999] = 5;
    int n = 0;
    // Getting the same address a thousand times shows that no request made a copy.
    for (int k = 0; k < 1000; k++) ASSERT_EQ(words_of("big", &n), a.words());
    EXPECT_EQ(words_of("big", &n)[49999999].w_float, 5.0f);
}

// A signal object that fetches array "a" in its dsp method (the usual way)
// and in its perform routine adds its input to element 0 and writes element
// 1 = element 0 + 1 and its output = element 1 (so a write is read back).
struct arr_object {
    t_object x_obj;
    t_float x_f;   // held value of the first inlet
    t_word *x_vec;  // the array as its dsp method found it, or null
    // The length that belongs to x_vec, or 0 when no array was found; arr_perform checks it before
    // it uses the pointer.
    int x_n;
};
t_class *arr_class;
t_int *arr_perform(t_int *w)
{
    auto *x = reinterpret_cast<arr_object *>(w[1]);
    const t_sample *in = reinterpret_cast<const t_sample *>(w[2]);
    t_sample *out = reinterpret_cast<t_sample *>(w[3]);
    int n = static_cast<int>(w[4]);
    for (int i = 0; i < n; i++) {
        // Two elements are needed because both 0 and 1 are written. With fewer, the output is -1,
        // which the test can tell from any sum it expects.
        if (x->x_n >= 2) {
            x->x_vec[0].w_float += in[i];
            x->x_vec[1].w_float = x->x_vec[0].w_float + 1;
            out[i] = x->x_vec[1].w_float;
        } else {
            out[i] = -1;
        }
    }
    return w + 5;
}
void arr_dsp(arr_object *x, t_signal **sp)
{
    auto *g = static_cast<t_garray *>(pd_findbyclass(gensym("a"), garray_class));
    // On failure only the length is cleared. That is enough, since arr_perform leaves x_vec alone
    // while x_n is below 2.
    if (!g || !garray_getfloatwords(g, &x->x_n, &x->x_vec)) x->x_n = 0;
    dsp_add(arr_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, static_cast<t_int>(sp[0]->s_n));
}
void *arr_new(void)
{
    auto *x = static_cast<arr_object *>(pd_new(arr_class));
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

TEST(Arrays, ResizedDeletedAndRemadeUnderARunningSignalObject)
{
    // The class pointer outlives the test, so a repeated run in the same process does not register
    // the class twice.
    if (!arr_class) {
        arr_class = class_new(gensym("t_arr~"), PB_NEWMETHOD(arr_new), nullptr,
                              sizeof(arr_object), CLASS_DEFAULT, A_NULL);
        CLASS_MAINSIGNALIN(arr_class, arr_object, x_f);
        class_addmethod(arr_class, PB_METHOD(arr_dsp), gensym("dsp"), A_CANT, A_NULL);
    }
    // Checking is switched on before the runtime exists so that its blocks are tracked from the
    // start, and clear drops what earlier tests left.
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        Captured c({.sample_rate = 1000, .block_size = 4});
        t_object *x = c.make("x", "t_arr~");
        c.rt.send_float(x, 0, 1);  // adds 1 per sample
        // Runs exactly one block and returns its fourth and last sample, so every call also
        // advances the array's contents by one block.
        auto last = [&] {
            c.rt.run_blocks(1);
            return c.rt.signal_out(x, 0)[3];
        };
        EXPECT_EQ(last(), -1.0f);  // no array yet
        c.rt.array_create("a", 2);
        // Element 0 starts at 0 and gains 1 for each of 4 samples, reaching 4; the output is
        // element 0 plus 1, so 5.
        EXPECT_EQ(last(), 5.0f);
        EXPECT_EQ(c.rt.array_data("a")[0], 4.0f);  // what the object wrote
        // Grown, shrunk below what the object needs, deleted, made again:
        // every change reaches the object before its next block.
        const struct {
            int size;       // -1: delete
            float last;     // the output's last sample in the next block
        } steps[] = {{1000, 9}, {1, -1}, {-1, -1}, {3, 5}, {2, 9}};
        for (const auto &st : steps) {
            if (st.size < 0)
                c.rt.array_delete("a");
            else
                c.rt.array_create("a", st.size);
            EXPECT_EQ(last(), st.last) << st.size;
        }
        c.drop(x);
    }
    // Read after the inner scope has ended the runtime, so that a block still held at its
    // destruction would be listed too.
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    pb::memory::set_checked(false);
}

// ---- canvases -------------------------------------------------------------

struct canv_object {
    t_object x_obj;
    t_canvas *x_canvas;  // the patch it was created in
};
t_class *canv_class;
void *canv_new(void)
{
    auto *x = static_cast<canv_object *>(pd_new(canv_class));
    // Taken inside the constructor, while the patch being built is the current canvas.
    x->x_canvas = canvas_getcurrent();
    return x;
}

std::string make_tmpdir()
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : "/tmp";
    std::string mk = "mkdir -p '" + root + "'";
    EXPECT_EQ(std::system(mk.c_str()), 0);
    std::string tmpl = root + "/canvasXXXXXX";
    char *made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    // mkdtemp wrote the final name into tmpl itself, so this returns the real folder.
    return tmpl;
}

void touch(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step opens it.
    std::ofstream(path) << text;
}

std::string read_fd(int fd)
{
    char buf[64] = {0};
    // Reads at most 63 bytes, enough for the short texts used here, and closes the descriptor for
    // the caller. A failed read returns -1 and becomes an empty string.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(Canvas, PatchFolderThenSearchPath)
{
    if (!canv_class)
        canv_class = class_new(gensym("t_canv"), PB_NEWMETHOD(canv_new), nullptr,
                               sizeof(canv_object), CLASS_DEFAULT, A_NULL);
    std::string tmp = make_tmpdir();
    // The search folder has the longer path on purpose: a buffer one byte short for the patch
    // folder's a.txt is then too short for the other a.txt as well.
    std::string patch = tmp + "/patch", search = tmp + "/search-longer";
    ASSERT_EQ(std::system(("mkdir -p '" + patch + "/sub' '" + search + "'").c_str()), 0);
    // a.txt exists in both folders with different text, so the text read back tells which folder
    // was tried first.
    touch(patch + "/a.txt", "patch a");
    touch(search + "/a.txt", "search a");
    touch(search + "/b.txt", "search b");
    touch(patch + "/sub/c.txt", "patch c");

    Captured c;
    c.rt.add_search_path(search);
    auto *x = reinterpret_cast<canv_object *>(c.make("x", "t_canv", {}, patch));
    ASSERT_NE(x, nullptr);
    t_canvas *cv = x->x_canvas;
    ASSERT_NE(cv, nullptr);

    // A name may carry its own subfolder, which is expected back as part of dir, or be absolute.
    // The size counts the terminating zero: the bare length of the path fails and one byte more
    // succeeds.
    struct {
        std::string name, ext;
        unsigned size;
        std::string dir, base, text;  // dir empty: expect failure
    } cases[] = {
        {"a", ".txt", 1000, patch, "a.txt", "patch a"},
        {"b", ".txt", 1000, search, "b.txt", "search b"},
        {"sub/c.txt", "", 1000, patch + "/sub", "c.txt", "patch c"},
        {search + "/a", ".txt", 1000, search, "a.txt", "search a"},
        {"missing", ".txt", 1000, "", "", ""},
        // One byte short for both folders: fails, never cut short.
        {"a", ".txt", static_cast<unsigned>((patch + "/a.txt").size()), "", "", ""},
        {"a", ".txt", static_cast<unsigned>((patch + "/a.txt").size() + 1), patch, "a.txt",
         "patch a"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name + " size " + std::to_string(k.size));
        // Filled with 'z' so that a missing terminator shows up as extra characters instead of
        // being hidden by zeros.
        std::vector<char> dir(k.size, 'z');
        char *base = nullptr;
        int fd = canvas_open(cv, k.name.c_str(), k.ext.c_str(), dir.data(), &base, k.size, 0);
        if (k.dir.empty()) {
            EXPECT_LT(fd, 0);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(std::string(dir.data()), k.dir);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(std::string(base), k.base);
        EXPECT_EQ(read_fd(fd), k.text);
    }

    char buf[256];
    EXPECT_EQ(canvas_makefilename(cv, "out.txt", buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), patch + "/out.txt");
    EXPECT_EQ(canvas_makefilename(cv, "/abs/out.txt", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/abs/out.txt");
    // The length without the terminating zero, so a buffer of this size is one byte short. The
    // call must then return 0 and leave an empty string, not a shortened path.
    int exact = static_cast<int>((patch + "/out.txt").size());
    EXPECT_EQ(canvas_makefilename(cv, "out.txt", buf, exact), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(canvas_makefilename(cv, "out.txt", buf, exact + 1), 1);
    std::strcpy(buf, "/x/y.txt");
    // Source and destination are the same buffer, which must leave the path unchanged.
    sys_bashfilename(buf, buf);
    EXPECT_STREQ(buf, "/x/y.txt");

    // A FIFO (no writer: opening it to read would wait for ever) fails at
    // once with a message, and so does a later folder's copy behind it.
    ASSERT_EQ(mkfifo((patch + "/pipe.txt").c_str(), 0644), 0);
    touch(search + "/pipe.txt", "search pipe");
    // Emptied so that the comparison below sees only the messages of this one open.
    c.console.clear();
    std::vector<char> dir(1000);
    char *base = nullptr;
    EXPECT_LT(canvas_open(cv, "pipe", ".txt", dir.data(), &base, 1000, 0), 0);
    EXPECT_EQ(c.console, std::vector<std::string>{"error: " + patch +
                                                  "/pipe.txt: not a regular file (a FIFO, "
                                                  "device or socket); not read"});
    ASSERT_EQ(std::system(("rm -rf '" + tmp + "'").c_str()), 0);
}

// ---- memory ---------------------------------------------------------------

struct leaky_object {
    t_object x_obj;
    void *x_block;  // 16 bytes never freed by the destructor
};
t_class *leaky_class, *greedy_class;
// Keeps the address of each block that leaky_new leaves behind, so that the test can release them
// itself at the end.
std::vector<void *> g_leaked;
void *leaky_new(void)
{
    auto *x = static_cast<leaky_object *>(pd_new(leaky_class));
    x->x_block = getbytes(16);
    g_leaked.push_back(x->x_block);
    return x;
}
t_int *greedy_perform(t_int *w)
{
    // Paired with its free, this leaves no leak; only the count of allocations made during perform
    // shows it.
    freebytes(getbytes(8), 8);  // what a perform routine must never do
    // No arguments were passed to dsp_add, so only the routine's own slot is skipped.
    return w + 1;
}
void greedy_dsp(t_object *, t_signal **) { dsp_add(greedy_perform, 0); }
void *greedy_new(void) { return pd_new(greedy_class); }

// Gives each memory test checked mode with an empty problem list. TearDown clears the list again
// before switching the mode off, so neither the reports nor the mode carry over to other tests.
class Memory : public ::testing::Test {
  protected:
    void SetUp() override
    {
        pb::memory::set_checked(true);
        pb::memory::clear();
    }
    void TearDown() override
    {
        pb::memory::clear();
        pb::memory::set_checked(false);
    }
};

TEST_F(Memory, ZeroFilledAndResizeKeepsContents)
{
    auto *p = static_cast<unsigned char *>(getbytes(100));
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0);
    // The values 1 to 100 are all non-zero, so kept bytes cannot be mistaken for the zero fill
    // checked after growing.
    for (int i = 0; i < 100; i++) p[i] = static_cast<unsigned char>(i + 1);
    p = static_cast<unsigned char *>(resizebytes(p, 100, 4000));
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], i + 1);
    for (int i = 100; i < 4000; i++) ASSERT_EQ(p[i], 0);
    p = static_cast<unsigned char *>(resizebytes(p, 4000, 10));
    // Index 9 was given 9 + 1 and is the last byte that survives the shrink to 10.
    EXPECT_EQ(p[9], 10);
    freebytes(p, 10);
    // A request for zero bytes still yields a real pointer, which is given back with size 0.
    void *z = getbytes(0);
    EXPECT_NE(z, nullptr);
    freebytes(z, 0);
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
}

TEST_F(Memory, CheckedModeCatchesWrongSizesAndUnknownBlocks)
{
    // Other blocks may be live already, so the counts are compared with this starting value.
    std::size_t before = pb::memory::live_blocks();
    void *p = getbytes(32);
    EXPECT_EQ(pb::memory::live_blocks(), before + 1);
    p = resizebytes(p, 16, 64);  // it has 32
    freebytes(p, 60);            // it has 64
    int local = 0;
    freebytes(&local, 4);  // not from getbytes: reported, left alone
    // The problems come in call order. The second one names 64 as the true size, so the resize
    // took effect in spite of the wrong old size it was given.
    EXPECT_EQ(pb::memory::problems(),
              (std::vector<std::string>{"resize passes 16 bytes for a block of 32",
                                        "free passes 60 bytes for a block of 64",
                                        "free of an unknown block (4 bytes passed)"}));
    // The free with the wrong size released the block all the same, and the unknown address did
    // not change the count.
    EXPECT_EQ(pb::memory::live_blocks(), before);
}

TEST_F(Memory, LeaksAndPerformAllocationsAreFound)
{
    if (!leaky_class) {
        leaky_class = class_new(gensym("t_leaky"), PB_NEWMETHOD(leaky_new), nullptr,
                                sizeof(leaky_object), CLASS_DEFAULT, A_NULL);
        greedy_class = class_new(gensym("t_greedy~"), PB_NEWMETHOD(greedy_new), nullptr,
                                 sizeof(t_object), CLASS_DEFAULT, A_NULL);
        class_addmethod(greedy_class, PB_METHOD(greedy_dsp), gensym("dsp"), A_CANT, A_NULL);
    }
    const std::string leak =
        "leak: 16 bytes allocated by t_leaky still held after its objects were destroyed";
    {
        Captured c;
        t_object *l1 = c.make("l1", "t_leaky");
        t_object *l2 = c.make("l2", "t_leaky");
        ASSERT_NE(c.make("g", "t_greedy~"), nullptr);
        c.rt.run_blocks(5);
        // One getbytes in each of the 5 blocks run, from the single t_greedy~ object.
        EXPECT_EQ(pb::memory::perform_allocations(), 5u);
        // Blocks of a class are judged once its last object is gone.
        c.drop(l1);
        // l2 still lives, so the block l1 left behind is not reported yet.
        EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
        c.drop(l2);
        // One report for each 16-byte block, both made when the second object goes.
        EXPECT_EQ(pb::memory::problems(), (std::vector<std::string>{leak, leak}));
    }
    // Not reported again when the runtime ends.
    EXPECT_EQ(pb::memory::problems().size(), 2u);
    // The destructor-less class left these two blocks to the test, which releases them with the
    // size they were requested with.
    for (void *p : g_leaked) freebytes(p, 16);
    g_leaked.clear();
}

}  // namespace
