// The command-line suite's scratch folder and recordings, and the readers
// of what the commands print.
#include "cli_suite.hpp"
#include "sound_files.hpp"

#include <sndfile.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace pbtest::cli {

// Makes one scratch folder of generated recordings for the whole suite, runs the command-line
// programs with it and reads their printed reports back into Attack records. SetUpTestSuite has to
// come first, because run and truth_hits follow this pointer; TearDownTestSuite deletes the folder
// and clears it. The per-format readers build on lines_of, split and JsonParser. They report a
// malformed row as a test failure and mostly read on, so one bad line does not hide the rest.
Files *files = nullptr;

Result run(const std::vector<std::string> &args)
{
    return pbtest::run_command(files->dir, args);
}

// Takes args by value, so the program and subcommand can go in front without changing the caller's
// list.
Result onsets(std::vector<std::string> args)
{
    args.insert(args.begin(), {patchbay, "onsets"});
    return run(args);
}

// The assertion returns from this function only; a caller carries on after a failed write, with
// the failure recorded.
void write_wav(const std::string &path, int sr, int channels, const std::vector<float> &interleaved)
{
    ASSERT_TRUE(pbtest::write_float_wav(path, sr, channels, interleaved)) << path;
}

void read_wav(const std::string &path, std::vector<float> &samples, int &sr)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << path;
    // One float per frame holds a mono file only, since sf_readf_float stores frames times
    // channels values.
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
    // The last field has no separator after it, so n separators give n + 1 fields: "a,,b" gives
    // three, the middle one empty, and empty text gives one empty field.
    out.push_back(cur);
    return out;
}

namespace {

// Recursive descent over text held by reference, so the string must outlive the parser. Once ok
// turns false it stays false, which ends the loops; the caller looks at it once at the end.
struct JsonParser {
    const std::string &s;
    std::size_t i = 0;
    bool ok = true;
    void ws()
    {
        while (i < s.size() && std::isspace((unsigned char)s[i])) i++;
    }
    // Leading white space is consumed even when c does not follow.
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
                // Only n and t are translated; after a backslash any other character stands for
                // itself, which covers quotes and backslashes.
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += s[i];
            }
            i++;
        }
        // Fails when the text ran out before the closing quote.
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
            // The empty object is taken here because the loop below demands a key each time round;
            // that also rejects a trailing comma.
            if (eat('}')) return v;
            do {
                std::string k = str();
                if (!eat(':')) ok = false;
                // A repeated key keeps its last value.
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
            // d is the first place a digit may stand, after an optional minus. Words such as true
            // and false also end here and fail.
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


}  // namespace

Json parse_json(const std::string &line)
{
    JsonParser p{line};
    Json v = p.value();
    p.ws();
    // Anything but white space after the value is an error: for {"a":1} x the parser stops at the
    // x, short of the line's end.
    EXPECT_TRUE(p.ok && p.i == line.size()) << "not one JSON value: " << line;
    return v;
}

std::vector<Attack> parse_csv(const std::string &out, int ninputs, int nfilters)
{
    auto lines = lines_of(out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    auto head = split(lines[0], ',');
    EXPECT_EQ(head.size(), std::size_t(5 + ninputs * nfilters)) << lines[0];
    // 39 is the length of the five fixed column names with their commas; the spectra columns are
    // checked by count only.
    EXPECT_EQ(lines[0].substr(0, 39), "file,time,template,velocity,temperature");
    std::vector<Attack> v;
    for (std::size_t k = 1; k < lines.size(); k++) {
        auto f = split(lines[k], ',');
        EXPECT_EQ(f.size(), head.size()) << lines[k];
        // The five fixed fields are indexed next, so a shorter row, already reported above, is
        // dropped.
        if (f.size() < 5) continue;
        Attack a{f[0], std::stod(f[1]), std::stoi(f[2]), std::stod(f[3]), std::stod(f[4]), {}};
        // An input that this row's file lacks has empty fields, read as NaN.
        for (int i = 0; i < ninputs && f.size() == head.size(); i++) {
            a.spectra.emplace_back();
            for (int j = 0; j < nfilters; j++) {
                // Filters run fastest: with 2 inputs of 3 filters, input 1 filter 2 is field 5 + 3
                // + 2 = 10, the last of 11.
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
        // An input printed as null has no items and so becomes an empty spectrum. A missing key
        // throws from Json's operator[].
        for (auto &s : j["spectra"].items) {
            a.spectra.emplace_back();
            for (auto &x : s.items) a.spectra.back().push_back(x.num);
        }
        v.push_back(a);
    }
    return v;
}

std::vector<Attack> parse_text(const std::string &out)
{
    std::vector<Attack> v;
    std::string file;
    for (auto &line : lines_of(out)) {
        // A "# " line without the word time names the file for the rows that follow; the other
        // comment lines are skipped below.
        if (line.rfind("# ", 0) == 0 && line.find("time") == std::string::npos) {
            file = line.substr(2);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        Attack a{file, 0, 0, 0, 0, {}};
        // Spectra after the fourth number stay unread, so a.spectra is empty here.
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
        // Start and end are compared as text, so a label must be a point: 0.5, 0.5, 2 becomes time
        // 0.5, template 2.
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

void expect_errors(const std::string &command, const std::vector<ErrorCase> &cases)
{
    for (auto &c : cases) {
        // A copy, since the cases are const and the command goes in front.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {patchbay, command});
        Result r = run(args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << what << "\n" << r.err;
    }
}

void Cli::SetUpTestSuite()
{
    files = new Files;
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : PB_BINARY_DIR "/test-tmp";
    std::system(("mkdir -p " + quote(root)).c_str());
    std::string tmpl = root + "/cli-XXXXXX";
    // mkdtemp replaces the six X's in place, so tmpl holds the real folder name afterwards.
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
        // Unsigned arithmetic wraps and the seed is fixed, so the noise is the same on every run.
        // The top 16 bits, centred on zero, scale to about ±0.000033.
        lcg = lcg * 1664525u + 1013904223u;
        x = float(int(lcg >> 16) - 32768) * 1e-9f;
    }
    for (int k = 0; k < 20; k++) {
        // The remainder term varies the position against any block grid: 0 samples for k = 0, 465
        // for k = 1. The last click falls near sample 265091, inside the 288000.
        long at = long(sr * (0.2 + 0.28 * k)) + (k * 977) % 512;
        // Taken from the whole sample index, so the time is where the click really starts.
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

void Cli::TearDownTestSuite()
{
    // The folder name lives in files, so the removal has to come before the delete.
    std::system(("rm -rf " + quote(files->dir)).c_str());
    delete files;
    files = nullptr;
}

}  // namespace pbtest::cli
