// choice through the runtime: messages in, index floats and console out.
#include "small_fixture.hpp"

#include <string>
#include <vector>

namespace {

struct Choice : SmallRuntime {
    t_object *c;
    explicit Choice(float flag = 0) { c = create("choice", pb::atoms(flag)); }
    void add(std::vector<t_atom> items) { rt->send(c, 0, "add", items); }
    float ask(std::vector<t_atom> items)
    {
        const std::size_t before = sent.size();
        rt->send_list(c, 0, items);
        EXPECT_EQ(sent.size(), before + 1);
        return sent.empty() ? -99.0f : sent.back();
    }
    std::vector<std::string> print()
    {
        lines.clear();
        rt->send(c, 0, "print");
        return lines;
    }
};

TEST(Choice, PrintLineForAddThreeFour)
{
    Choice ch;
    EXPECT_EQ(ch.print(), std::vector<std::string>{});
    ch.add(pb::atoms(3, 4));
    EXPECT_EQ(ch.print(),
              std::vector<std::string>{" 0 age  2 w  0.60  0.80  0.00  0.00 "
                                       " 0.00  0.00  0.00  0.00  0.00  0.00"});
    EXPECT_EQ(ch.sent, std::vector<float>{});
}

TEST(Choice, SymbolsReadAsZeroAndItemsAfterTheTenthAreIgnored)
{
    Choice ch;
    ch.add(pb::atoms("x", 3, 4, 0, 0, 0, 0, 0, 0, 0, 100, 100));
    ch.add(pb::atoms(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5));  // a zero vector
    ch.add({});                                          // and another
    const std::vector<std::string> lines = ch.print();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], " 0 age  2 w  0.00  0.60  0.80  0.00  0.00  0.00  0.00 "
                        " 0.00  0.00  0.00");
    EXPECT_EQ(lines[1], " 1 age  2 w  0.00  0.00  0.00  0.00  0.00  0.00  0.00 "
                        " 0.00  0.00  0.00");
    // In a query too, a symbol is 0 and an eleventh item is not read.
    EXPECT_EQ(ch.ask(pb::atoms("y", 1, 0, 0, 0, 0, 0, 0, 0, 0, 9)), 0.0f);
    EXPECT_EQ(ch.ask(pb::atoms(5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9)), -1.0f);
}

TEST(Choice, MinusOneLeavesTheAgesAlone)
{
    Choice ch(1);
    EXPECT_EQ(ch.ask(pb::atoms(1, 1)), -1.0f);  // nothing stored
    ch.add(pb::atoms(1, 0));
    ch.add(pb::atoms(0, 1));
    for (auto q : {pb::atoms(), pb::atoms(-1, -1), pb::atoms(0, 0, 1)})
        EXPECT_EQ(ch.ask(q), -1.0f);
    const std::vector<std::string> lines = ch.print();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 9), " 0 age  2");
    EXPECT_EQ(lines[1].substr(0, 9), " 1 age  2");
}

TEST(Choice, TiesGoToTheLowerIndexAndPlainMatchingRepeats)
{
    Choice ch;  // no creation argument: plain best match
    ch.add(pb::atoms(0, 1));
    ch.add(pb::atoms(2, 2));
    ch.add(pb::atoms(1, 1));
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(ch.ask(pb::atoms(1, 1)), 1.0f);
    // The ages still move: 1 just won, the others have seen three wins.
    const std::vector<std::string> lines = ch.print();
    EXPECT_EQ(lines[0].substr(0, 9), " 0 age  5");
    EXPECT_EQ(lines[1].substr(0, 9), " 1 age  1");
    EXPECT_EQ(lines[2].substr(0, 9), " 2 age  5");
}

TEST(Choice, AgeWeightingAlternatesAndASingleEntryWinsOnce)
{
    {
        Choice ch(-3);  // any non-zero flag turns the weighting on
        ch.add(pb::atoms(1, 0));
        ch.add(pb::atoms(1, 0.2));
        std::vector<float> got;
        for (int k = 0; k < 6; k++)
            got.push_back(ch.ask(pb::atoms(1, 0)));
        EXPECT_EQ(got, (std::vector<float>{0, 1, 0, 1, 0, 1}));
    }
    {
        Choice one(1);
        one.add(pb::atoms(0, 0, 2));
        std::vector<float> got;
        for (int k = 0; k < 4; k++)
            got.push_back(one.ask(pb::atoms(0, 0, 1)));
        EXPECT_EQ(got, (std::vector<float>{0, -1, -1, -1}));
    }
}

TEST(Choice, ClearStartsTheIndicesAndAgesAfresh)
{
    Choice ch(1);
    ch.add(pb::atoms(1, 0));
    ch.add(pb::atoms(0, 1));
    EXPECT_EQ(ch.ask(pb::atoms(0, 1)), 1.0f);
    ch.rt->send(ch.c, 0, "clear");
    EXPECT_EQ(ch.print(), std::vector<std::string>{});
    EXPECT_EQ(ch.ask(pb::atoms(0, 1)), -1.0f);
    ch.add(pb::atoms(0, 1));
    EXPECT_EQ(ch.print(),
              std::vector<std::string>{" 0 age  2 w  0.00  1.00  0.00  0.00 "
                                       " 0.00  0.00  0.00  0.00  0.00  0.00"});
    EXPECT_EQ(ch.ask(pb::atoms(0, 1)), 0.0f);
}

// Entries live in one block grown a record at a time; there is no cap.
// (The sanitizer build copies the block on every resize, so it stores
// fewer.)
TEST(Choice, ManyEntries)
{
#if defined(__SANITIZE_ADDRESS__)
    const int n = 5000;
#else
    const int n = 100000;
#endif
    Choice ch;
    for (int i = 0; i < n - 1; i++)
        ch.add(pb::atoms(1, (float)(i % 7)));
    ch.add(pb::atoms(0, 0, 0, 0, 0, 0, 0, 0, 0, 1));
    EXPECT_EQ(ch.ask(pb::atoms(0, 0, 0, 0, 0, 0, 0, 0, 0, 1)), (float)(n - 1));
    EXPECT_EQ(ch.ask(pb::atoms(1)), 0.0f);
    EXPECT_EQ(ch.print().size(), (std::size_t)n);
    ch.rt->destroy(ch.c);  // the fixture then checks the block was freed
}

}  // namespace
