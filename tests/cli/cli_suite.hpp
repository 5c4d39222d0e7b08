// The suite the analysis subcommands' tests share: a scratch folder with the
// test recordings, made once per run of the suite, the commands run on them,
// and readers for what they print (every output format, a small JSON reader
// for one object per line, the drum generator's truth file).
#ifndef TESTS_CLI_CLI_SUITE_HPP
#define TESTS_CLI_CLI_SUITE_HPP

#include "cli_run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pbtest::cli {

inline const std::string patchbay = PB_BINARY_DIR "/bin/patchbay";
inline const std::string drumkit = PB_BINARY_DIR "/bin/pb-drumkit";

// A scratch folder shared by the whole suite, with the test recordings.
struct Files {
    std::string dir;
    std::string drums, truth, clicks, stereo, tones;
    std::vector<double> click_times;  // seconds
    double training_end = 0;
};
extern Files *files;

// Runs args (program first) in the scratch folder.
Result run(const std::vector<std::string> &args);
// patchbay onsets with args.
Result onsets(std::vector<std::string> args);

void write_wav(const std::string &path, int sr, int channels, const std::vector<float> &interleaved);
// The samples of a mono file, and its sample rate.
void read_wav(const std::string &path, std::vector<float> &samples, int &sr);

std::vector<std::string> lines_of(const std::string &text);
std::vector<std::string> split(const std::string &s, char sep);

struct Json {
    enum { null, number, string, array, object } kind = null;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    const Json &operator[](const std::string &k) const { return fields.at(k); }
};
// One JSON value filling the line (a test failure otherwise).
Json parse_json(const std::string &line);

// One attack read back from any format.
struct Attack {
    std::string file;
    double time;
    int templ;
    double velocity, temperature;
    std::vector<std::vector<double>> spectra;
};

// csv with the spectra of ninputs inputs of nfilters filters each.
std::vector<Attack> parse_csv(const std::string &out, int ninputs = 0, int nfilters = 0);
std::vector<Attack> parse_json_lines(const std::string &out);
// Text rows: time, template, velocity, temperature, then spectra; comment
// lines start with '#'.
std::vector<Attack> parse_text(const std::string &out);
std::vector<Attack> parse_labels(const std::string &out);

// The drum recording's hits of one section ("train", "groove"): time and
// instrument.
std::vector<std::pair<double, std::string>> truth_hits(const std::string &section);

// A bad command line or file: the exit status, and a message naming the
// culprit on standard error.
struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string names;  // expected in the message
};

void expect_errors(const std::string &command, const std::vector<ErrorCase> &cases);

class Cli : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
};

}  // namespace pbtest::cli

#endif
