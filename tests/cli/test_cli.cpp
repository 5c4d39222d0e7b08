// The analysis subcommands through the real binary: options, every output
// format read back, template learning saved and loaded, parallel runs
// against serial ones, time compensation, and the error paths.
#include "cli_run.hpp"
#include "sound_files.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string patchbay = PB_BINARY_DIR "/bin/patchbay";
const std::string drumkit = PB_BINARY_DIR "/bin/pb-drumkit";

using pbtest::quote;
using pbtest::Result;
using pbtest::slurp;

// A scratch folder shared by the whole suite, with the test recordings.
struct Files {
    std::string dir;
    std::string drums, truth, clicks, stereo, tones;
    std::vector<double> click_times;  // seconds
    double training_end = 0;
};
Files *files = nullptr;

Result run(const std::vector<std::string> &args)
{
    return pbtest::run_command(files->dir, args);
}

Result onsets(std::vector<std::string> args)
{
    args.insert(args.begin(), {patchbay, "onsets"});
    return run(args);
}

void write_wav(const std::string &path, int sr, int channels, const std::vector<float> &interleaved)
{
    ASSERT_TRUE(pbtest::write_float_wav(path, sr, channels, interleaved)) << path;
}

// The samples of a mono file, and its sample rate.
void read_wav(const std::string &path, std::vector<float> &samples, int &sr)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << path;
    samples.assign(std::size_t(info.frames), 0.0f);
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    sr = info.samplerate;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// --- a small JSON reader, enough for one object per line -----------------
struct Json {
    enum { null, number, string, array, object } kind = null;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    const Json &operator[](const std::string &k) const { return fields.at(k); }
};

struct JsonParser {
    const std::string &s;
    std::size_t i = 0;
    bool ok = true;
    void ws()
    {
        while (i < s.size() && std::isspace((unsigned char)s[i])) i++;
    }
    bool eat(char c)
    {
        ws();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    std::string str()
    {
        std::string out;
        if (!eat('"')) ok = false;
        while (ok && i < s.size() && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < s.size()) {
                char e = s[++i];
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += s[i];
            }
            i++;
        }
        if (!eat('"')) ok = false;
        return out;
    }
    Json value()
    {
        Json v;
        ws();
        if (i >= s.size()) {
            ok = false;
            return v;
        }
        if (s[i] == '{') {
            v.kind = Json::object;
            i++;
            if (eat('}')) return v;
            do {
                std::string k = str();
                if (!eat(':')) ok = false;
                v.fields[k] = value();
            } while (ok && eat(','));
            if (!eat('}')) ok = false;
        } else if (s[i] == '[') {
            v.kind = Json::array;
            i++;
            if (eat(']')) return v;
            do v.items.push_back(value());
            while (ok && eat(','));
            if (!eat(']')) ok = false;
        } else if (s[i] == '"') {
            v.kind = Json::string;
            v.str = str();
        } else if (s.compare(i, 4, "null") == 0) {
            i += 4;  // kind stays null
        } else {
            // JSON numbers only: no "nan", "inf", hex or a leading '+'.
            std::size_t d = s[i] == '-' ? i + 1 : i;
            if (d >= s.size() || !std::isdigit((unsigned char)s[d])) {
                ok = false;
                return v;
            }
            v.kind = Json::number;
            char *end;
            v.num = std::strtod(s.c_str() + i, &end);
            if (end == s.c_str() + i) ok = false;
            i = std::size_t(end - s.c_str());
        }
        return v;
    }
};

Json parse_json(const std::string &line)
{
    JsonParser p{line};
    Json v = p.value();
    p.ws();
    EXPECT_TRUE(p.ok && p.i == line.size()) << "not one JSON value: " << line;
    return v;
}

// One attack read back from any format.
struct Attack {
    std::string file;
    double time;
    int templ;
    double velocity, temperature;
    std::vector<std::vector<double>> spectra;
};

std::vector<Attack> parse_csv(const std::string &out, int ninputs = 0, int nfilters = 0)
{
    auto lines = lines_of(out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    auto head = split(lines[0], ',');
    EXPECT_EQ(head.size(), std::size_t(5 + ninputs * nfilters)) << lines[0];
    EXPECT_EQ(lines[0].substr(0, 39), "file,time,template,velocity,temperature");
    std::vector<Attack> v;
    for (std::size_t k = 1; k < lines.size(); k++) {
        auto f = split(lines[k], ',');
        EXPECT_EQ(f.size(), head.size()) << lines[k];
        if (f.size() < 5) continue;
        Attack a{f[0], std::stod(f[1]), std::stoi(f[2]), std::stod(f[3]), std::stod(f[4]), {}};
        // An input that this row's file lacks has empty fields, read as NaN.
        for (int i = 0; i < ninputs && f.size() == head.size(); i++) {
            a.spectra.emplace_back();
            for (int j = 0; j < nfilters; j++) {
                const std::string &x = f[std::size_t(5 + i * nfilters + j)];
                a.spectra.back().push_back(x.empty() ? NAN : std::stod(x));
            }
        }
        v.push_back(a);
    }
    return v;
}

std::vector<Attack> parse_json_lines(const std::string &out)
{
    std::vector<Attack> v;
    for (auto &line : lines_of(out)) {
        Json j = parse_json(line);
        Attack a{j["file"].str, j["time"].num, int(j["template"].num), j["velocity"].num,
                 j["temperature"].num, {}};
        for (auto &s : j["spectra"].items) {
            a.spectra.emplace_back();
            for (auto &x : s.items) a.spectra.back().push_back(x.num);
        }
        v.push_back(a);
    }
    return v;
}

// Text rows: time, template, velocity, temperature, then spectra; comment
// lines start with '#'.
std::vector<Attack> parse_text(const std::string &out)
{
    std::vector<Attack> v;
    std::string file;
    for (auto &line : lines_of(out)) {
        if (line.rfind("# ", 0) == 0 && line.find("time") == std::string::npos) {
            file = line.substr(2);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        Attack a{file, 0, 0, 0, 0, {}};
        EXPECT_TRUE(bool(ls >> a.time >> a.templ >> a.velocity >> a.temperature)) << line;
        v.push_back(a);
    }
    return v;
}

std::vector<Attack> parse_labels(const std::string &out)
{
    std::vector<Attack> v;
    for (auto &line : lines_of(out)) {
        auto f = split(line, '\t');
        EXPECT_EQ(f.size(), 3u) << line;
        if (f.size() != 3) continue;
        EXPECT_EQ(f[0], f[1]);
        v.push_back({"", std::stod(f[0]), std::stoi(f[2]), 0, 0, {}});
    }
    return v;
}

std::vector<std::pair<double, std::string>> truth_hits(const std::string &section)
{
    std::vector<std::pair<double, std::string>> hits;
    for (auto &line : lines_of(slurp(files->truth))) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        double t;
        std::string inst, sec;
        ls >> t >> inst >> sec;
        if (sec == section) hits.emplace_back(t, inst);
    }
    return hits;
}

// A bad command line or file: the exit status, and a message naming the
// culprit on standard error.
struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string names;  // expected in the message
};

void expect_errors(const std::string &command, const std::vector<ErrorCase> &cases)
{
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {patchbay, command});
        Result r = run(args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << what << "\n" << r.err;
    }
}

class Cli : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        files = new Files;
        const char *base = std::getenv("PB_TEST_TMP");
        std::string root = base ? base : PB_BINARY_DIR "/test-tmp";
        std::system(("mkdir -p " + quote(root)).c_str());
        std::string tmpl = root + "/cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        files->dir = tmpl;

        files->drums = files->dir + "/drums.wav";
        files->truth = files->dir + "/truth.txt";
        Result g = run({drumkit, "--train", "2", "--bars", "2", "--truth", files->truth,
                        files->drums});
        ASSERT_EQ(g.status, 0) << g.err;
        for (auto &line : lines_of(slurp(files->truth)))
            if (line.rfind("# training-end ", 0) == 0) files->training_end = std::stod(line.substr(15));

        // Clicks in faint noise at irregular positions, 48 kHz.
        const int sr = 48000;
        std::vector<float> clicks(std::size_t(sr * 6), 0.0f);
        std::uint32_t lcg = 7;
        for (auto &x : clicks) {
            lcg = lcg * 1664525u + 1013904223u;
            x = float(int(lcg >> 16) - 32768) * 1e-9f;
        }
        for (int k = 0; k < 20; k++) {
            long at = long(sr * (0.2 + 0.28 * k)) + (k * 977) % 512;
            files->click_times.push_back(double(at) / sr);
            clicks[std::size_t(at)] = 0.8f;
            clicks[std::size_t(at) + 1] = -0.4f;
        }
        files->clicks = files->dir + "/clicks.wav";
        write_wav(files->clicks, sr, 1, clicks);

        // Stereo: silence on the left, the clicks on the right.
        std::vector<float> st(clicks.size() * 2, 0.0f);
        for (std::size_t i = 0; i < clicks.size(); i++) st[2 * i + 1] = clicks[i];
        files->stereo = files->dir + "/stereo.wav";
        write_wav(files->stereo, sr, 2, st);

        // Two steady tones for the peak finder: 440 Hz at 0.5 and 1250 Hz at 0.25.
        std::vector<float> tones(44100);
        for (std::size_t i = 0; i < tones.size(); i++)
            tones[i] = float(0.5 * std::cos(2 * M_PI * 440.0 * double(i) / 44100) +
                             0.25 * std::cos(2 * M_PI * 1250.0 * double(i) / 44100));
        files->tones = files->dir + "/tones.wav";
        write_wav(files->tones, 44100, 1, tones);
    }
    static void TearDownTestSuite()
    {
        std::system(("rm -rf " + quote(files->dir)).c_str());
        delete files;
        files = nullptr;
    }
};

// Every format carries the same attacks; csv and json with the spectra.
TEST_F(Cli, FormatsReadBackAlike)
{
    Result csv = onsets({"--plugin-defaults", "--format", "csv", "--spectra", files->drums});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");  // no progress line when standard error is a file
    auto c = parse_csv(csv.out, 1, 11);
    ASSERT_GE(c.size(), 10u);

    Result js = onsets({"--plugin-defaults", "--format", "json", files->drums});
    ASSERT_EQ(js.status, 0) << js.err;
    auto j = parse_json_lines(js.out);
    Result tx = onsets({"--plugin-defaults", "--format", "text", files->drums});
    ASSERT_EQ(tx.status, 0) << tx.err;
    auto t = parse_text(tx.out);
    Result lb = onsets({"--plugin-defaults", "--format", "labels", files->drums});
    ASSERT_EQ(lb.status, 0) << lb.err;
    auto l = parse_labels(lb.out);

    ASSERT_EQ(j.size(), c.size());
    ASSERT_EQ(t.size(), c.size());
    ASSERT_EQ(l.size(), c.size());
    for (std::size_t k = 0; k < c.size(); k++) {
        EXPECT_EQ(c[k].file, files->drums);
        EXPECT_EQ(j[k].file, files->drums);
        EXPECT_DOUBLE_EQ(j[k].time, c[k].time);
        EXPECT_NEAR(t[k].time, c[k].time, 6e-5);
        EXPECT_DOUBLE_EQ(l[k].time, c[k].time);
        EXPECT_EQ(j[k].templ, c[k].templ);
        EXPECT_EQ(t[k].templ, c[k].templ);
        EXPECT_EQ(l[k].templ, c[k].templ);
        EXPECT_EQ(c[k].templ, 0);  // no templates: every attack is group 0
        EXPECT_DOUBLE_EQ(j[k].velocity, c[k].velocity);
        EXPECT_NEAR(t[k].velocity, c[k].velocity, 0.006);
        EXPECT_NEAR(t[k].temperature, c[k].temperature, 6e-4);
        ASSERT_EQ(j[k].spectra.size(), 1u);
        EXPECT_EQ(j[k].spectra[0], c[k].spectra[0]);
        // The velocity is half the spectrum's sum over one input.
        double sum = 0;
        for (double x : c[k].spectra[0]) sum += x;
        EXPECT_NEAR(c[k].velocity, sum / 2, 1e-3 * sum);
    }
}

// Every csv row has the header's columns: the spectrum columns fit the
// widest detector of the run, and a file with fewer inputs leaves the rest
// empty.
TEST_F(Cli, CsvSpectrumColumnsFitTheHeader)
{
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> args;
        int inputs, filters;
    };
    const std::string missing = files->dir + "/nothere.wav";
    const Case cases[] = {
        {{files->clicks}, {"--args", "-nfilters 60"}, 1, 50},  // the detector keeps 50
        {{files->clicks, files->stereo}, {}, 2, 11},           // mono, then stereo
        {{missing, files->stereo}, {}, 2, 11},                 // the first file fails
        {{files->stereo, files->clicks}, {"-j", "2"}, 2, 11},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        // The plug-in's own detector: one input per channel, eleven filters.
        args.insert(args.end(), {"--plugin-defaults", "--format", "csv", "--spectra", "-q"});
        args.insert(args.end(), c.files.begin(), c.files.end());
        Result r = onsets(args);
        auto a = parse_csv(r.out, c.inputs, c.filters);
        ASSERT_FALSE(a.empty()) << r.err;
        for (auto &x : a) {
            ASSERT_EQ(x.spectra.size(), std::size_t(c.inputs));
            const bool mono = x.file == files->clicks;
            EXPECT_EQ(std::isnan(x.spectra.back()[0]), mono && c.inputs == 2) << x.file;
            EXPECT_FALSE(std::isnan(x.spectra[0][0]));
        }
    }
}

// Sharp clicks: compensated times are unbiased; raw times lag.
TEST_F(Cli, LatencyCompensation)
{
    auto errors = [&](const std::vector<std::string> &extra) {
        // The detector's own report times, compensated or not.
        std::vector<std::string> args = {"--raw", "--plugin-defaults", "--format", "csv"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(files->clicks);
        Result r = onsets(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto a = parse_csv(r.out);
        EXPECT_EQ(a.size(), files->click_times.size()) << r.out;
        std::vector<double> e;
        for (std::size_t k = 0; k < a.size() && k < files->click_times.size(); k++)
            e.push_back((a[k].time - files->click_times[k]) * 1000.0);
        return e;
    };
    auto mean = [](const std::vector<double> &v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0.0 : s / double(v.size());
    };
    auto comp = errors({});
    auto raw = errors({"--latency", "off"});
    auto fixed = errors({"--latency", "2.5"});
    ASSERT_EQ(comp.size(), raw.size());
    EXPECT_NEAR(mean(comp), 0.0, 1.0);
    for (double e : comp) EXPECT_LT(std::fabs(e), 6.0);
    EXPECT_GT(mean(raw), 2.0);  // the analysis window and the capture lag
    EXPECT_NEAR(mean(raw) - mean(fixed), 2.5, 1e-3);
    // A bigger window lags more, and the compensation follows it.
    auto big = errors({"--args", "-npts 1024 -hop 256"});
    EXPECT_NEAR(mean(big), 0.0, 2.0);

    // A hop longer than the window skips the samples between windows, so
    // only some clicks are heard; the times of those are compensated too.
    Result gaps = onsets({"--raw", "--plugin-defaults", "--args", "-hop 512", "--format", "csv",
                          files->clicks});
    ASSERT_EQ(gaps.status, 0) << gaps.err;
    EXPECT_EQ(gaps.err.find("not compensated"), std::string::npos) << gaps.err;
    std::vector<double> e;
    for (auto &a : parse_csv(gaps.out)) {
        double best = 1e9;
        for (double t : files->click_times)
            if (std::fabs(a.time - t) < std::fabs(best)) best = a.time - t;
        e.push_back(best * 1000.0);
    }
    EXPECT_GE(e.size(), files->click_times.size() / 4);
    EXPECT_NEAR(mean(e), 0.0, 3.0);
}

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

// -j gives the serial output, in file order, errors included.
TEST_F(Cli, ParallelMatchesSerial)
{
    std::vector<std::string> args = {"--format", "json", files->drums, files->dir + "/missing.wav",
                                     files->stereo, files->clicks, files->drums};
    Result serial = onsets(args);
    args.insert(args.begin(), {"-j", "3"});
    Result parallel = onsets(args);
    EXPECT_EQ(serial.status, 1);
    EXPECT_EQ(parallel.status, 1);
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(parallel.err, serial.err);
    // Cores to spare for every file: each worker's detector powers and
    // band filters in threads of their own.
    args[1] = "12";
    Result spread = onsets(args);
    EXPECT_EQ(spread.out, serial.out);
    EXPECT_EQ(spread.err, serial.err);
    EXPECT_NE(serial.err.find("missing.wav"), std::string::npos);
    // The good files all went on: the drums twice, then the clicks files.
    auto a = parse_json_lines(serial.out);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front().file, files->drums);
    EXPECT_EQ(a.back().file, files->drums);

    Result text = onsets({"-j", "2", files->clicks, files->drums});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("# " + files->clicks + "\n"), std::string::npos);
    EXPECT_LT(text.out.find(files->clicks), text.out.find(files->drums));

    // One file (or files that learn, one after another) with -j: the
    // detector's powers in a second thread, the detector a piece behind
    // the second stage, and the stage's band filters in a third; the same
    // output.
    for (std::vector<std::string> a : std::vector<std::vector<std::string>>{
             {"--format", "json", files->drums},
             {"--format", "json", "--raw", files->stereo},
             {"--spectra", "--learn", "2", files->drums, files->stereo}}) {
        Result one = onsets(a);
        a.insert(a.begin(), {"-j", "2"});
        Result threaded = onsets(a);
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(threaded.out, one.out) << a.back();
    }
}

// On a terminal, a parallel run shows the files done and the speed so far;
// files that finish while an earlier one still runs count too.
TEST_F(Cli, ParallelProgressLine)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
    std::string longer = files->dir + "/longer.wav";
    ASSERT_EQ(run({drumkit, "--seconds", "120", longer}).status, 0);
    std::string log = files->dir + "/progress.log";
    std::string inner = quote(patchbay) + " onsets -j 3 " + quote(longer) + " " +
                        quote(files->clicks) + " " + quote(files->drums) + " >/dev/null";
    std::string cmd = "script -qec " + quote(inner) + " " + quote(log) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string text = slurp(log);
    int lines = 0;
    for (std::size_t at = text.find("\033[K"); at != std::string::npos;
         at = text.find("\033[K", at + 1)) {
        int done, total, percent, speed;  // the speed is a whole number
        if (std::sscanf(text.c_str() + at + 3, "%d of %d files %d%% %dx real time", &done, &total,
                        &percent, &speed) != 4)
            continue;
        lines++;
        EXPECT_EQ(total, 3);
        EXPECT_GT(speed, 0) << text.substr(at + 3, 40);
    }
    EXPECT_GT(lines, 0) << text;
}

// Channels, creation arguments and messages reach the detector.
TEST_F(Cli, ChannelsArgsAndMessages)
{
    struct Case {
        std::vector<std::string> args;
        std::size_t inputs;  // spectra per attack
        bool attacks;        // clicks found
    };
    const Case cases[] = {
        {{}, 1, true},                               // the channels' mix is the input
        {{"--plugin-defaults"}, 2, true},            // both channels are inputs
        {{"--channels", "1"}, 1, true},              // only the clicks
        {{"--channels", "0"}, 1, false},             // only the silence
        {{"--plugin-defaults", "--args", "-nsigs 1"}, 1, false},  // one input: the left channel
        {{"--plugin-defaults", "--args", "-nsigs 3"}, 3, true},   // a third input stays silent
        {{"--send", "minvel 100000"}, 1, false},     // every attack too soft
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "json", files->stereo});
        Result r = onsets(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto a = parse_json_lines(r.out);
        EXPECT_EQ(!a.empty(), c.attacks) << args[0];
        for (auto &x : a) EXPECT_EQ(x.spectra.size(), c.inputs) << args[0];
    }
    // Spew reports every frame, without a template.
    Result spew = onsets({"--raw", "--plugin-defaults", "--send", "spew 1", "--latency", "off",
                          "--format", "csv", files->clicks});
    ASSERT_EQ(spew.status, 0) << spew.err;
    auto s = parse_csv(spew.out);
    EXPECT_GT(s.size(), 2000u);  // a frame every 128 samples for 6 s
    for (auto &x : s) ASSERT_EQ(x.templ, -1);
}

// A part of the file, in file times.
TEST_F(Cli, StartAndEnd)
{
    Result r = onsets({"--start", "1", "--end", "3", "--format", "csv", files->clicks});
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = parse_csv(r.out);
    std::size_t inside = 0;
    for (double t : files->click_times) inside += t > 1.01 && t < 2.99;
    EXPECT_EQ(a.size(), inside);
    for (auto &x : a) {
        EXPECT_GT(x.time, 1.0);
        EXPECT_LT(x.time, 3.0);
    }

    // A start off the frame grid: the frames still fall where they fall in
    // a whole-file run, so the part has the whole run's attacks, to the bit.
    const std::string start = std::to_string(files->training_end + 0.0123);
    Result part = onsets({"--start", start, "--format", "csv", files->drums});
    Result whole = onsets({"--format", "csv", files->drums});
    ASSERT_EQ(part.status, 0) << part.err;
    auto p = lines_of(part.out), w = lines_of(whole.out);
    std::vector<std::string> tail;
    for (std::size_t k = 1; k < w.size(); k++)
        if (std::stod(split(w[k], ',')[1]) >= std::stod(start)) tail.push_back(w[k]);
    ASSERT_GT(tail.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(p.begin() + 1, p.end()), tail);

    // An end far past the file is the file's end.
    Result far = onsets({"--end", "1e300", "--format", "csv", files->drums});
    EXPECT_EQ(far.status, 0) << far.err;
    EXPECT_EQ(far.out, whole.out);
}

// A stream whose header leaves the length open (as a decoder writing to a
// pipe does) ends where its data ends, whatever the block size.
// A sample that is not a number would stay in the detector's masks and
// the second stage's filters and hide every later attack: it is analysed as
// silence and named.
TEST_F(Cli, OnsetsPastNonFiniteSamples)
{
    std::vector<float> x;
    int sr = 0;
    ASSERT_NO_FATAL_FAILURE(read_wav(files->clicks, x, sr));
    x[std::size_t(sr * 0.35)] = NAN;  // in the faint noise between clicks
    x[std::size_t(sr * 2.5)] = -INFINITY;
    x[std::size_t(sr * 1.2)] = 1e30f;  // a number, but its power overflows the detector
    std::string path = files->dir + "/nonfinite.wav";
    write_wav(path, sr, 1, x);

    Result clean = onsets({"--format", "labels", files->clicks});
    Result spoilt = onsets({"--format", "labels", path});
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(spoilt.status, 0) << spoilt.err;
    EXPECT_EQ(parse_labels(spoilt.out).size(), files->click_times.size());
    EXPECT_EQ(spoilt.out, clean.out);
    EXPECT_NE(spoilt.err.find("3 samples are not a number (inf or NaN) or beyond +-1e12, the first at 0.350 s"),
              std::string::npos)
        << spoilt.err;
    EXPECT_EQ(clean.err.find("not a number"), std::string::npos) << clean.err;
}

TEST_F(Cli, StreamOfUnknownLength)
{
    std::vector<float> x;
    int sr = 0;
    ASSERT_NO_FATAL_FAILURE(read_wav(files->clicks, x, sr));
    // Sun audio, 32-bit float, big-endian, data size "unknown".
    std::string au = ".snd";
    auto be32 = [&](std::uint32_t v) {
        for (int k = 3; k >= 0; k--) au += char((v >> (8 * k)) & 0xff);
    };
    for (std::uint32_t v : {24u, 0xffffffffu, 6u, std::uint32_t(sr), 1u}) be32(v);
    for (float v : x) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        be32(u);
    }
    std::string path = files->dir + "/stream.au";
    std::ofstream(path, std::ios::binary) << au;

    Result direct = onsets({"--block", "100", "--format", "labels", files->clicks});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(parse_labels(direct.out).size(), files->click_times.size());
    std::string base = files->dir + "/stream";
    std::string cmd = "cat " + quote(path) + " | timeout 60 " + quote(patchbay) +
                      " onsets --block 100 --format labels --plot " + quote(base + ".png") +
                      " - >" + base + ".out 2>" + base + ".err";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(base + ".err");
    EXPECT_EQ(slurp(base + ".out"), direct.out);

    // The plot has the waveform of the whole stream: below the row's title
    // (the file name), the same pixels as the plot of the file.
    std::string file_png = files->dir + "/stream-file.png";
    ASSERT_EQ(onsets({"--block", "100", "-q", "--plot", file_png, files->clicks}).status, 0);
    cairo_surface_t *a = cairo_image_surface_create_from_png((base + ".png").c_str());
    cairo_surface_t *b = cairo_image_surface_create_from_png(file_png.c_str());
    ASSERT_EQ(cairo_surface_status(a), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(b), CAIRO_STATUS_SUCCESS);
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    ASSERT_EQ(w, cairo_image_surface_get_width(b));
    ASSERT_EQ(h, cairo_image_surface_get_height(b));
    const int stride = cairo_image_surface_get_stride(a);
    const unsigned char *pa = cairo_image_surface_get_data(a), *pb = cairo_image_surface_get_data(b);
    int differing = 0;
    for (int y = 60; y < h; y++)
        differing += std::memcmp(pa + y * stride, pb + y * stride, std::size_t(w) * 4) != 0;
    EXPECT_EQ(differing, 0) << "rows of the waveform differ";
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
    cairo_debug_reset_static_data();
}

TEST_F(Cli, Plot)
{
    for (std::string ext : {".svg", ".png"}) {
        std::string path = files->dir + "/plot" + ext;
        // Drawn from worker processes' results too.
        Result r = ext == ".png" ? onsets({"--plot", path, "-j", "2", "-q", files->stereo, files->drums})
                                 : onsets({"--plot", path, "-q", files->stereo, files->drums});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string img = slurp(path);
        ASSERT_GT(img.size(), 1000u);
        if (ext == ".png") EXPECT_EQ(img.substr(1, 3), "PNG");
        else EXPECT_NE(img.find("<svg"), std::string::npos);
    }
}

// Bad options and files: a message naming the culprit and the exit status.
TEST_F(Cli, OnsetsErrors)
{
    const std::string missing = files->dir + "/nothere.wav";
    // A folder given with --plugins is searched before the built-in one: a
    // broken libdudi_tilde.so there is what gets loaded.
    const std::string broken = files->dir + "/broken-plugins";
    mkdir(broken.c_str(), 0755);
    std::ofstream(broken + "/libdudi_tilde.so") << "not a library\n";
    expect_errors("onsets", {
        {{}, 2, "no audio file"},
        {{"--colour", files->drums}, 2, "--colour"},
        {{"--format", "xml", files->drums}, 2, "--format"},
        {{"--block", "0", files->drums}, 2, "--block"},
        {{"--channels", "a", files->drums}, 2, "--channels"},
        {{"--channels", "0-8", files->drums}, 2, "--channels"},
        {{"--learn", "0", files->drums}, 2, "--learn"},
        {{"--latency", "soon", files->drums}, 2, "--latency"},
        {{"--plot", "x.pdf", files->drums}, 2, "--plot"},
        {{"--start", "2", "--end", "1", files->drums}, 2, "--end"},
        {{"--args"}, 2, "--args"},
        {{"--args", "-npts 512 -foo 3", files->drums}, 2, "'-foo'"},  // refused by the detector
        {{"--args", "-hop 64 -npts", files->drums}, 2, "'-npts'"},     // no value
        {{"--templates", missing, files->drums}, 2, missing},
        {{"--templates", files->truth, files->drums}, 0, "no templates"},  // not a template file
        {{missing}, 1, missing},
        {{"--channels", "1", files->drums}, 1, "--channels"},
        {{"--start", "100", files->drums}, 1, "--start"},
        {{"--start", "1e300", files->drums}, 1, "is only"},  // no overflow on the way
        // Found before the analysis: refused messages, bad numbers, output
        // paths that cannot be written.
        {{"--send", "nosuchmessage 1", files->drums}, 2, "nosuchmessage"},
        {{"--send", "minvel banana", files->drums}, 2, "minvel banana"},
        {{"--args", "-npts banana", files->drums}, 2, "'-npts' needs a number, not 'banana'"},
        {{"--args", "64 x", files->drums}, 2, "not 'x'"},
        {{"--save-templates", files->dir + "/no/such/dir/kit.txt", files->drums}, 2, "no folder"},
        {{"--files-from", files->dir, files->drums}, 2, "--files-from " + files->dir + ": Is a directory"},
        {{"--plot", files->dir + "/no/such/dir/p.svg", files->drums}, 2, "no folder"},
        {{"--format", "midi", "--output", files->dir + "/no/such/dir/d.mid", files->drums}, 2, "no folder"},
        {{files->truth}, 1, "truth.txt"},  // not audio
        {{"--plugins", files->dir, files->drums}, 0, ""},  // no dudi~ there: the built-in one
        {{"--plugins", broken, files->drums}, 1, "broken-plugins/libdudi_tilde.so"},
    });
    // A bad file among good ones: the others are still analysed.
    Result r = onsets({"--format", "csv", files->clicks, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(parse_csv(r.out).size(), files->click_times.size());
}

// An option's value given after it, after '=' or (short options) attached
// means the same.
TEST_F(Cli, OptionValueFormsAlike)
{
    const Result spaced = onsets({"-q", "-j", "2", "--format", "csv", files->clicks, files->drums});
    ASSERT_EQ(spaced.status, 0) << spaced.err;
    for (const std::vector<std::string> &forms :
         {std::vector<std::string>{"-q", "-j2", "--format=csv"},
          std::vector<std::string>{"--quiet", "--jobs=2", "--format", "csv"}}) {
        std::vector<std::string> args = forms;
        args.insert(args.end(), {files->clicks, files->drums});
        Result r = onsets(args);
        EXPECT_EQ(r.status, 0) << forms[1] << "\n" << r.err;
        EXPECT_EQ(r.out, spaced.out) << forms[1];
    }
}

// -v says which file dudi~ came from, once, also when workers analyse the
// files.
TEST_F(Cli, VerboseNamesTheLoadedLibraryOnce)
{
    Result r = onsets({"-v", "-q", "-j", "2", files->clicks, files->drums});
    ASSERT_EQ(r.status, 0) << r.err;
    char builtin[PATH_MAX];
    ASSERT_NE(realpath(PB_BINARY_DIR "/plugins", builtin), nullptr);
    const std::string line = "patchbay onsets: loaded " + std::string(builtin) +
                             "/libdudi_tilde.so (dudi~)";
    auto lines = lines_of(r.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << r.err;
}

// The options `onsets` and `listen` share are refused alike, word for word,
// before any file is read or a server is asked for.
TEST_F(Cli, SharedOptionsRefusedAlike)
{
    // Every onset would match none of its templates (template -1, no MIDI note).
    const std::string nan_kit = files->dir + "/nan-kit.txt";
    std::ofstream(nan_kit) << "nan 1 2 3 4 5 6 7 8 9 10\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--learn", "0"},           {"--learn"},
        {"--block", "0"},           {"--latency", "soon"},
        {"--send", " "},            {"--settings", files->truth},
        {"--args", "-npts banana"}, {"--args", "-hop 64 -npts"},
        {"--args", "-foo 3"},       {"--args", "64 x"},
        {"--velocity-curve", "x"},  {"--channel", "17"},
        {"--raw=1"},                {"--spectra", "--colour"},
        // An empty name would silently mean none; hexadecimal is no number
        // to the detector; templates that could not be saved at the end.
        {"--templates", ""},        {"--save-templates", ""},
        {"--plugins", ""},          {"--args", "0x10"},
        {"--args", "-npts 0x200"},  {"--latency", "1e300"},
        {"--save-templates", files->dir + "/no/such/dir/kit.txt"},
        {"--templates", nan_kit},   {"--templates", files->dir},
    };
    for (auto &c : cases) {
        std::string said[2];
        for (int k = 0; k < 2; k++) {
            std::vector<std::string> args = c;
            args.insert(args.begin(), {patchbay, k ? "listen" : "onsets"});
            Result r = run(args);
            EXPECT_EQ(r.status, 2) << args[1] << " " << c[0] << "\n" << r.err;
            std::string prefix = std::string("patchbay ") + args[1] + ": ";
            ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
            said[k] = lines_of(r.err).at(0).substr(prefix.size());
        }
        EXPECT_EQ(said[0], said[1]) << c[0];
    }
}

// Output that cannot be written (a full disk) is an error, not a success.
TEST_F(Cli, WriteFailureIsAnError)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (const char *cmd : {"onsets", "peaks"}) {
        std::string err = files->dir + "/full.err";
        std::string line = quote(patchbay) + " " + cmd + " " + quote(files->tones) +
                           " >/dev/full 2>" + quote(err);
        int st = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1) << cmd;
        EXPECT_NE(slurp(err).find("standard output"), std::string::npos) << cmd << ": " << slurp(err);
    }
}

// ---------------------------------------------------------------------------

struct PeakRow {
    double time;
    int peak;
    double freq, amp, re, im;
};

std::vector<PeakRow> peaks_csv(const std::string &out)
{
    auto lines = lines_of(out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], "time,peak,frequency,amplitude,re,im");
    std::vector<PeakRow> v;
    for (std::size_t k = 1; k < lines.size(); k++) {
        auto f = split(lines[k], ',');
        EXPECT_EQ(f.size(), 6u);
        if (f.size() != 6) continue;
        v.push_back({std::stod(f[0]), std::stoi(f[1]), std::stod(f[2]), std::stod(f[3]),
                     std::stod(f[4]), std::stod(f[5])});
    }
    return v;
}

TEST_F(Cli, PeaksOfTwoTones)
{
    Result r = run({patchbay, "peaks", "--at", "0.25", "--format", "csv", files->tones});
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = peaks_csv(r.out);
    ASSERT_EQ(p.size(), 2u) << r.out;
    const double want_f[] = {440, 1250}, want_a[] = {0.5, 0.25};
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(p[std::size_t(k)].peak, k);
        EXPECT_NEAR(p[std::size_t(k)].time, 0.25, 1e-6);
        EXPECT_NEAR(p[std::size_t(k)].freq, want_f[k], 0.02 * 44100 / 2048);
        EXPECT_NEAR(p[std::size_t(k)].amp, want_a[k], 0.01 * want_a[k]);
        EXPECT_NEAR(std::hypot(p[std::size_t(k)].re, p[std::size_t(k)].im), p[std::size_t(k)].amp,
                    1e-3);
    }

    // The same peaks in json and text.
    Result js = run({patchbay, "peaks", "--at", "0.25", "--format", "json", files->tones});
    ASSERT_EQ(js.status, 0) << js.err;
    auto jl = lines_of(js.out);
    ASSERT_EQ(jl.size(), 2u);
    for (std::size_t k = 0; k < 2; k++) {
        Json j = parse_json(jl[k]);
        EXPECT_EQ(int(j["peak"].num), p[k].peak);
        EXPECT_DOUBLE_EQ(j["frequency"].num, p[k].freq);
        EXPECT_DOUBLE_EQ(j["amplitude"].num, p[k].amp);
        EXPECT_DOUBLE_EQ(j["im"].num, p[k].im);
    }
    Result tx = run({patchbay, "peaks", "--at", "0.25", files->tones});
    ASSERT_EQ(tx.status, 0) << tx.err;
    int rows = 0;
    for (auto &line : lines_of(tx.out)) {
        if (line[0] == '#') continue;
        std::istringstream ls(line);
        PeakRow q{};
        ASSERT_TRUE(bool(ls >> q.time >> q.peak >> q.freq >> q.amp >> q.re >> q.im)) << line;
        EXPECT_NEAR(q.freq, p[std::size_t(rows)].freq, 1e-3);
        rows++;
    }
    EXPECT_EQ(rows, 2);

    // Hop, a smaller frame, the peak limit and the fit threshold.
    Result hop = run({patchbay, "peaks", "--hop", "11025", "--npoints", "1024", "--max", "1",
                      "--errthresh", "0.001", "--format", "csv", files->tones});
    ASSERT_EQ(hop.status, 0) << hop.err;
    auto h = peaks_csv(hop.out);
    ASSERT_EQ(h.size(), 4u);  // frames at 0, 0.25, 0.5 and 0.75 s
    for (std::size_t k = 0; k < h.size(); k++) {
        EXPECT_NEAR(h[k].time, 0.25 * double(k), 1e-6);
        EXPECT_EQ(h[k].peak, 0);
        EXPECT_NEAR(h[k].freq, 440, 0.05 * 44100 / 1024);
    }
}

// A sample that is not finite spoils the frame's peaks; JSON has no NaN or
// infinity, so those numbers are null and each line stays valid JSON.
TEST_F(Cli, PeaksJsonOfNonFiniteSamples)
{
    std::vector<float> x(4096);
    for (std::size_t i = 0; i < x.size(); i++) x[i] = float(0.5 * std::cos(0.3 * double(i)));
    x[100] = NAN;
    std::string path = files->dir + "/nan.wav";
    write_wav(path, 44100, 1, x);
    Result r = run({patchbay, "peaks", "--at", "0", "--format", "json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    for (auto &line : lines) {
        Json j = parse_json(line);
        ASSERT_EQ(j.kind, Json::object) << line;
        EXPECT_EQ(j["peak"].kind, Json::number) << line;
        EXPECT_EQ(j["amplitude"].kind, Json::null) << line;
    }
}

TEST_F(Cli, PeaksErrors)
{
    const std::string missing = files->dir + "/nothere.wav";
    expect_errors("peaks", {
        {{}, 2, "no audio file"},
        {{"--npoints", "4", files->tones}, 2, "--npoints"},
        {{"--max", "0", files->tones}, 2, "--max"},
        {{"--format", "labels", files->tones}, 2, "--format"},
        {{"--hop", "-1", files->tones}, 2, "--hop"},
        {{"--at", "0.1", "--hop", "64", files->tones}, 2, "--hop"},
        // What the file lacks is the file's failure, as for onsets.
        {{"--channel", "1", files->tones}, 1, "--channel"},
        {{"--at", "5", files->tones}, 1, "--at"},
        {{missing}, 1, missing},
    });
}

// The generator is deterministic and its truth matches what it wrote.
TEST_F(Cli, DrumkitIsDeterministic)
{
    std::string a = files->dir + "/a.wav", b = files->dir + "/b.wav", c = files->dir + "/c.wav";
    ASSERT_EQ(run({drumkit, "--train", "2", "--bars", "2", a}).status, 0);
    ASSERT_EQ(run({drumkit, "--train", "2", "--bars", "2", b}).status, 0);
    ASSERT_EQ(run({drumkit, "--train", "2", "--bars", "2", "--seed", "9", c}).status, 0);
    EXPECT_EQ(slurp(a), slurp(b));
    EXPECT_EQ(slurp(a), slurp(files->drums));
    EXPECT_NE(slurp(a), slurp(c));
    EXPECT_EQ(truth_hits("train").size(), 6u);
    EXPECT_EQ(truth_hits("groove").size(), 18u);  // 9 hits a bar
}

// Numbers out of range are refused by name, never converted or allocated.
TEST_F(Cli, DrumkitOptionErrors)
{
    const std::string out = files->dir + "/bad.wav";
    const std::vector<std::string> cases[] = {
        {"--train", "1e300"}, {"--train", "-1"},   {"--bars", "1e300"},   {"--seconds", "1e300"},
        {"--seconds", "1e7"}, {"--seed", "-1"},    {"--seed", "2.5"},     {"--sr", "1e300"},
    };
    for (auto &c : cases) {
        Result r = run({drumkit, c[0], c[1], out});
        EXPECT_EQ(r.status, 2) << c[0] << " " << c[1] << "\n" << r.err;
        EXPECT_NE(r.err.find(c[0]), std::string::npos) << c[0] << " " << c[1] << "\n" << r.err;
    }
}

}  // namespace
