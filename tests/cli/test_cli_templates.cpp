// patchbay onsets templates: learned, saved, loaded and matched, and learning
// carried across files.
#include "cli_suite.hpp"

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pbtest::cli {
namespace {

// Learn on the training section, save, load, and classify the groove.
TEST_F(Cli, TemplatesLearnSaveLoad)
{
    std::string kit = files->dir + "/kit.txt";
    std::string split_at = std::to_string(files->training_end);
    Result learn = onsets({"--learn", "2", "--save-templates", kit, "--end", split_at,
                           "--format", "csv", files->drums});
    ASSERT_EQ(learn.status, 0) << learn.err;
    EXPECT_EQ(parse_csv(learn.out).size(), 6u);  // 2 hits of 3 instruments

    // Three groups of one input, one "%6.2f " field per filter.
    auto lines = lines_of(slurp(kit));
    ASSERT_EQ(lines.size(), 3u);
    const std::size_t nfilters = lines[0].size() / 7;
    EXPECT_GE(nfilters, 11u);
    for (auto &line : lines) {
        ASSERT_EQ(line.size(), nfilters * 7u) << line;
        double sq = 0;
        for (std::size_t j = 0; j < nfilters; j++) {
            EXPECT_EQ(line[std::size_t(j * 7 + 6)], ' ');
            double v = std::stod(line.substr(std::size_t(j * 7), 6));
            sq += v * v;
        }
        // A mean of spectra scaled to 100: at most 100, less the more they differ.
        EXPECT_LE(std::sqrt(sq), 100.1);
        EXPECT_GT(std::sqrt(sq), 80.0);
    }

    Result groove = onsets({"--templates", kit, "--start", split_at, "--format", "csv",
                            files->drums});
    ASSERT_EQ(groove.status, 0) << groove.err;
    auto att = parse_csv(groove.out);
    auto hits = truth_hits("groove");
    // Groups were learned in the order kick, snare, hat.  Every hit has an
    // attack within 20 ms, and nearly all carry the right group.
    const std::map<std::string, int> group = {{"kick", 0}, {"snare", 1}, {"hat", 2}};
    int right = 0;
    std::size_t found = 0;
    for (auto &[time, inst] : hits)
        for (auto &a : att)
            if (std::fabs(a.time - time) < 0.02) {
                found++;
                right += a.templ == group.at(inst);
                break;
            }
    EXPECT_EQ(found, hits.size()) << groove.out;
    EXPECT_LE(att.size(), hits.size() + 2);  // few false attacks
    EXPECT_GE(right, int(hits.size()) * 9 / 10) << groove.out;

    // Templates also serve as the start of further learning (loaded, then
    // new groups appended).
    std::string kit2 = files->dir + "/kit2.txt";
    Result more = onsets({"--templates", kit, "--learn", "2", "--save-templates", kit2, "--end",
                          split_at, "-q", files->drums});
    ASSERT_EQ(more.status, 0) << more.err;
    EXPECT_EQ(lines_of(slurp(kit2)).size(), 6u);
}

// Learning across files carries the store from one file to the next: the
// training section cut in two at a pause learns the kit of the whole.
TEST_F(Cli, LearningAcrossFiles)
{
    std::vector<float> all;
    int sr = 0;
    ASSERT_NO_FATAL_FAILURE(read_wav(files->drums, all, sr));
    // Between the kicks and the snares, on the frame grid (hop 128), so that
    // both runs analyse the same frames.
    const auto cut = std::size_t(1.6 * sr) / 128 * 128;
    const auto end = std::size_t(files->training_end * sr);
    std::string a = files->dir + "/part1.wav", b = files->dir + "/part2.wav";
    write_wav(a, sr, 1, std::vector<float>(all.begin(), all.begin() + long(cut)));
    write_wav(b, sr, 1,
              std::vector<float>(all.begin() + long(cut), all.begin() + long(end)));

    std::string whole = files->dir + "/whole.txt", parts = files->dir + "/parts.txt";
    Result r1 = onsets({"--learn", "2", "--save-templates", whole, "--end",
                        std::to_string(files->training_end), "-q", files->drums});
    ASSERT_EQ(r1.status, 0) << r1.err;
    Result r2 = onsets({"-j", "2", "--learn", "2", "--save-templates", parts, a, b});
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_NE(r2.err.find("one after another"), std::string::npos);
    auto w = lines_of(slurp(whole)), p = lines_of(slurp(parts));
    ASSERT_EQ(w.size(), 3u);
    ASSERT_EQ(p.size(), 3u);
    for (std::size_t k = 0; k < 3; k++) {
        std::istringstream ws(w[k]), ps(p[k]);
        double x, y;
        while (ws >> x && ps >> y) EXPECT_NEAR(x, y, 0.011) << "template " << k;
    }
}

}  // namespace
}  // namespace pbtest::cli
