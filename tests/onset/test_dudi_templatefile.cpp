// dudi~ template files through the runtime: written and read back, the
// cases of reading, and writes that fail.
#include "tests/onset/dudi_reports.h"

#include <cmath>
#include <cstdlib>

namespace {

// Exercises template files through the read and write messages, checking the printed lines, the
// stored values and the bytes on disk. Each test works in a temporary folder that is also handed
// to the object, so plain file names resolve there. The first two tests turn on memory checking
// and keep their objects in an inner scope, because the check for live blocks means something only
// after everything has been destroyed. The last test leaves memory checking alone and looks at the
// folder itself for stray files.
TEST(DudiFile, WriteReadRoundTripAndFormat)
{
    const std::string dir = tmpdir();
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        Reports r;
        dudi_object *x = r.make(pb::atoms("-nfilters", 3), dir);
        // Line breaks do not delimit templates: the six numbers are grouped by filter count, so
        // with three filters the second template is 7.126, -3.14159, 1000 although it spans a
        // blank line.
        write_templates(dir, "in.txt", "100 0 12.3   7.126\n\n-3.14159 1e3");
        r.clear();
        r.send(x, "read", pb::atoms("in.txt"));
        EXPECT_EQ(r.texts(), std::vector<std::string>{"dudi: read 2 templates"});
        ASSERT_EQ(x->ntemplates, 2);
        EXPECT_EQ(x->templates[1].values[0], 7.126f);
        EXPECT_EQ(x->templates[1].values[2], 1000.0f);
        r.clear();
        r.send(x, "write", pb::atoms("out.txt"));
        EXPECT_EQ(r.texts(), std::vector<std::string>{"dudi: wrote 2 templates"});
        // Values are padded to six characters with two decimals and a trailing space; 1000.00
        // needs seven and widens its column rather than being cut.
        EXPECT_EQ(slurp(dir + "/out.txt"),
                  "100.00   0.00  12.30 \n  7.13  -3.14 1000.00 \n");
        // Read back: the same count, values rounded to two decimals.
        r.send(x, "read", pb::atoms(dir + "/out.txt"));
        // Still 2 and not 4: a read replaces the store instead of adding to it.
        ASSERT_EQ(x->ntemplates, 2);
        EXPECT_EQ(x->templates[1].values[0], 7.13f);
        EXPECT_EQ(x->templates[1].values[1], -3.14f);

        // An empty store writes an empty file.
        dudi_object *e = r.make({}, dir);
        r.clear();
        r.send(e, "write", pb::atoms("empty.txt"));
        EXPECT_EQ(r.texts(), std::vector<std::string>{"dudi: wrote 0 templates"});
        EXPECT_EQ(slurp(dir + "/empty.txt"), "");
    }
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    pb::memory::set_checked(false);
}

TEST(DudiFile, ReadCases)
{
    const std::string dir = tmpdir();
    // The numbers come after 200000 blanks on one line, so a reader with a fixed line length would
    // miss or split them.
    std::string longline(200000, ' ');
    longline += "1 2 3";
    std::string junk;
    // Because 131 is odd, the low byte runs through all 256 values, zero included, sixteen times
    // in 4096 bytes.
    for (int i = 0; i < 4096; i++)
        junk += (char)((i * 131 + 7) & 0xff);
    std::string many;
    for (int i = 0; i < 3000; i++)
        many += "1 2 3 4 5 6 7 8 9 10 11\n";
    // One template past the cap: the store stops there and says so.
    std::string toomany;
    for (int i = 0; i <= DUDI_MAXTEMPLATES; i++)
        toomany += "1\n";
    // Reading stops at the first token that is not a number, and an incomplete last template is
    // dropped. In "token" the x leaves five numbers, hence one template of three; skipping the x
    // would have given eight numbers and two templates. Whole templates are then cut to a multiple
    // of the inputs, as in "seven", where 7 becomes 6 for two inputs.
    struct Case {
        const char *name;
        std::string text;
        int ninputs, nfilters;
        int count;  // templates after the read; -1: store unchanged; -2: any
        std::vector<std::string> lines;
    } cases[] = {
        {"seven", "1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n7 7\n", 2, 2, 6,
         {"dudi_read: 1 templates not a multiple of 2; dropping extras",
          "dudi: read 6 templates"}},
        {"empty", "", 1, 11, 0, {"dudi: read 0 templates"}},
        {"words", "no numbers here\n", 1, 3, 0, {"dudi: read 0 templates"}},
        {"token", "1 2 3 4 5 x 6 7 8\n", 1, 3, 1, {"dudi: read 1 templates"}},
        {"partial", "1 2 3 4 5", 1, 3, 1, {"dudi: read 1 templates"}},
        {"regroup", "1 2 3 4\n5 6 7 8\n", 1, 2, 4, {"dudi: read 4 templates"}},
        {"long", longline, 1, 3, 1, {"dudi: read 1 templates"}},
        {"junk", junk, 1, 3, -2, {}},
        {"many", many, 1, 11, 3000, {"dudi: read 3000 templates"}},
        {"toomany", toomany, 3, 1, DUDI_MAXTEMPLATES,
         {"dudi_read: more than 100800 templates; keeping the first 100800",
          "dudi: read 100800 templates"}},
        {"nonfinite", "nan inf -inf\n", 1, 3, 1, {"dudi: read 1 templates"}},
        {"missing", "", 1, 3, -1, {"missing-file.txt: open failed"}},
    };
    // Twenty-two numbers fill at least one template per input for every shape in the table; the
    // largest needs 11.
    write_templates(dir, "seed.txt", "9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\n");
    pb::memory::set_checked(true);
    pb::memory::clear();
    {
        Reports r;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string name = c.name;
            std::string file = name + ".txt";
            if (name == "missing")
                file = "missing-file.txt";
            else
                write_templates(dir, file.c_str(), c.text);
            dudi_object *x = r.make(pb::atoms("-nsigs", c.ninputs, "-nfilters",
                                              c.nfilters), dir);
            r.send(x, "read", pb::atoms("seed.txt"));  // something to lose
            const int seeded = x->ntemplates;
            ASSERT_GT(seeded, 0);
            r.clear();
            r.send(x, "read", pb::atoms(file));
            if (c.count == -1) {
                // A file that cannot be opened leaves the earlier templates in place, whereas an
                // empty file clears them.
                EXPECT_EQ(x->ntemplates, seeded);
            } else if (c.count >= 0) {
                EXPECT_EQ(x->ntemplates, c.count);
            }
            // What the junk bytes parse to is left open; only the multiple-of-inputs rule and the
            // memory checks apply to them.
            if (c.count != -2) {
                EXPECT_EQ(r.texts(), c.lines);
            }
            // Templates are stored in groups of one per input, so a remainder here would mean an
            // incomplete group.
            EXPECT_EQ(x->ntemplates % c.ninputs, 0);
            if (name == "regroup") {
                EXPECT_EQ(x->templates[1].values[0], 3.0f);
                EXPECT_EQ(x->templates[3].values[1], 8.0f);
            }
            if (name == "nonfinite") {
                // NaN compares unequal to itself, so it needs isnan rather than EXPECT_EQ.
                EXPECT_TRUE(std::isnan(x->templates[0].values[0]));
                EXPECT_EQ(x->templates[0].values[2], -INFINITY);
            }
            if (name == "token") {
                EXPECT_EQ(x->templates[0].values[2], 3.0f);
            }
            // A report against whatever was read never fails.
            x->debouncevel = 0;
            r.wait_ms(300);
            r.hit(x, {{1, 2, 3}, {4, 5}});
            // Each object goes before the next case, so up to 100800 templates are released
            // through the ordinary destroy path.
            r.rt->destroy(r.obj(x));
        }
    }
    EXPECT_EQ(pb::memory::problems(), std::vector<std::string>{});
    EXPECT_EQ(pb::memory::live_blocks(), 0u);
    pb::memory::set_checked(false);
}

TEST(DudiFile, WriteFailures)
{
    const std::string dir = tmpdir();
    Reports r;
    dudi_object *x = r.make(pb::atoms("-nfilters", 2), dir);
    write_templates(dir, "t.txt", "1 2\n");
    r.send(x, "read", pb::atoms("t.txt"));
    // A missing folder; names whose path does not fit 1000 bytes.
    const std::string cases[] = {"no/such/folder/t.txt", std::string(1200, 'a'),
                                 std::string(1000 - dir.size(), 'b')};
    for (const std::string &name : cases) {
        r.clear();
        r.send(x, "write", pb::atoms(name));
        // The message carries the name in full, even at 1200 characters.
        EXPECT_EQ(r.texts(), std::vector<std::string>{name + ": couldn't create"});
        EXPECT_EQ(x->ntemplates, 1);
    }
    // Nothing was written under a shortened name.
    const std::string check = "test \"$(ls '" + dir + "')\" = t.txt";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
