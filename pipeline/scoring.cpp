#include "scoring.hpp"

#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <numeric>
#include <sstream>

namespace pbpipe {

namespace {

// ---------------------------------------------------------------- reading

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Times beyond this many seconds either way (31 years) are no onset times:
// matching counts in whole nanoseconds, which hold 292 years.
constexpr double longest_time_s = 1e9;

// The whole of text, blanks around it aside, as a finite number (a time:
// within longest_time_s of 0).
bool to_number(std::string_view text, double &out)
{
    return parse_double(trim(text), out) && std::fabs(out) <= longest_time_s;
}

std::vector<std::string_view> split_at(std::string_view line, char sep)
{
    std::vector<std::string_view> fields;
    for (;;) {
        auto p = line.find(sep);
        fields.push_back(line.substr(0, p));
        if (p == std::string_view::npos) return fields;
        line.remove_prefix(p + 1);
    }
}

std::vector<std::string_view> split_blanks(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// CSV fields, with double-quoted fields ("" inside for a quote).
std::vector<std::string> split_csv(std::string_view line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') fields.back() += c, i++;
            else if (c == '"') quoted = false;
            else fields.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The value of member key in a one-line JSON object: a string (unescaped)
// or the raw text of any other value.  False if the member is absent.
bool json_member(std::string_view line, std::string_view key, std::string &value)
{
    std::string quoted = "\"" + std::string(key) + "\"";
    std::size_t p = 0;
    while ((p = line.find(quoted, p)) != std::string_view::npos) {
        std::size_t q = p + quoted.size();
        while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) q++;
        if (q >= line.size() || line[q] != ':') {
            p = q;  // the key's text inside some string value
            continue;
        }
        q++;
        while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) q++;
        value.clear();
        if (q < line.size() && line[q] == '"') {
            for (q++; q < line.size() && line[q] != '"'; q++) {
                if (line[q] == '\\' && q + 1 < line.size()) {
                    q++;
                    char e = line[q];
                    value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                } else {
                    value += line[q];
                }
            }
            return true;
        }
        std::size_t end = line.find_first_of(",}", q);
        value = std::string(trim(line.substr(q, end == std::string_view::npos ? end : end - q)));
        return true;
    }
    return false;
}

struct CsvColumns {
    bool active = false;  // a header line has been read
    std::size_t time = 0, label = std::string::npos;
};

// Reads the header of a CSV file, if line is one.
bool csv_header(std::string_view line, CsvColumns &cols)
{
    if (line.find(',') == std::string_view::npos) return false;
    auto fields = split_csv(line);
    bool found = false;
    for (std::size_t i = 0; i < fields.size(); i++) {
        std::string name = lower(trim(fields[i]));
        if (name == "time" && !found) cols.time = i, found = true;
        else if ((name == "label" || name == "template" || name == "class" ||
                  name == "instrument") && cols.label == std::string::npos)
            cols.label = i;
    }
    cols.active = found;
    return found;
}

std::string shown(std::string_view s)
{
    std::string t(s.substr(0, 40));
    return s.size() > 40 ? t + "..." : t;
}

// One content line.  Returns an empty string on success, else the reason.
std::string parse_line(std::string_view line, CsvColumns &csv, Event &ev)
{
    ev = Event{};
    if (line.front() == '{') {
        std::string v;
        if (!json_member(line, "time", v)) return "a JSON line without \"time\"";
        if (!to_number(v, ev.time)) return "\"time\" is '" + shown(v) + "', not a time in seconds";
        if (json_member(line, "label", v) || json_member(line, "template", v)) ev.label = v;
        return "";
    }
    if (csv.active) {
        auto fields = split_csv(line);
        if (csv.time >= fields.size()) return "no time column";
        if (!to_number(fields[csv.time], ev.time))
            return "'" + shown(fields[csv.time]) + "' is not a time";
        if (csv.label < fields.size()) ev.label = std::string(trim(fields[csv.label]));
        return "";
    }
    if (line.find('\t') != std::string_view::npos) {
        auto fields = split_at(line, '\t');
        if (to_number(fields[0], ev.time)) {
            double end;
            if (fields.size() >= 3) ev.label = std::string(trim(fields[2]));
            else if (fields.size() == 2 && !to_number(fields[1], end))
                ev.label = std::string(trim(fields[1]));
            return "";
        }
    }
    auto words = split_blanks(line);
    if (words.empty() || !to_number(words[0], ev.time))
        return "'" + shown(words.empty() ? line : words[0]) + "' is not a time in seconds";
    if (words.size() >= 2) ev.label = std::string(words[1]);
    return "";
}

// ---------------------------------------------------------------- matching

using Nanos = std::int64_t;

Nanos to_nanos(double seconds)
{
    // Clamped, so that the window's sums stay in range for any input.
    return Nanos(std::llround(std::clamp(seconds, -longest_time_s, longest_time_s) * 1e9));
}

// The best matching found so far from a state on: more pairs first, then
// a smaller sum of |error|.
struct Value {
    std::size_t pairs = 0;
    Nanos cost = 0;  // sum of |detection - reference|, ns
};

bool better(const Value &a, const Value &b)
{
    return a.pairs > b.pairs || (a.pairs == b.pairs && a.cost < b.cost);
}

}  // namespace

bool parse_events(std::string_view text, std::vector<Event> &out, std::string &error)
{
    out.clear();
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    CsvColumns csv;
    std::size_t lineno = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        lineno++;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == '\\') continue;
        if (!csv.active && out.empty() && csv_header(line, csv)) continue;
        Event ev;
        std::string why = parse_line(line, csv, ev);
        if (!why.empty()) {
            error = "line " + std::to_string(lineno) + ": " + why;
            return false;
        }
        out.push_back(std::move(ev));
    }
    return true;
}

bool read_events(const std::string &path, std::vector<Event> &out, std::string &error)
{
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        text.assign(std::istreambuf_iterator<char>(f), {});
        if (f.bad()) {
            error = path + ": read error";
            return false;
        }
    }
    if (!parse_events(text, out, error)) {
        error = (path == "-" ? std::string("standard input") : path) + ": " + error;
        return false;
    }
    return true;
}

std::vector<double> event_times(const std::vector<Event> &events)
{
    std::vector<double> t;
    t.reserve(events.size());
    for (auto &e : events) t.push_back(e.time);
    return t;
}

// A matching with the most pairs and the smallest total error can always
// be taken without crossings (if r1 < r2 pair with d2 > d1, swapping the
// partners keeps both pairs inside the window and does not increase the
// total), so the search runs over the sorted lists, state (i, j) meaning
// "references before i and detections before j are decided".  Reference i
// can only pair with the detections of its window [lo[i], hi[i]); both
// bounds grow with i.  Outside that band a state is forced: a detection
// before lo[i] can pair with no later reference and is skipped, a state
// at j >= hi[i] can pair reference i with nothing and skips it.  So only
// the states j in [lo[i], hi[i]] of each row are stored, which keeps the
// search linear in the number of candidate pairs.
std::vector<MatchPair> match_onsets(const std::vector<double> &ref, const std::vector<double> &det,
                                    double window)
{
    const std::size_t n = ref.size(), m = det.size();
    std::vector<std::size_t> ri(n), di(m);
    std::iota(ri.begin(), ri.end(), 0);
    std::iota(di.begin(), di.end(), 0);
    std::vector<Nanos> r(n), d(m);
    for (std::size_t i = 0; i < n; i++) r[i] = to_nanos(ref[i]);
    for (std::size_t j = 0; j < m; j++) d[j] = to_nanos(det[j]);
    std::stable_sort(ri.begin(), ri.end(), [&](auto a, auto b) { return r[a] < r[b]; });
    std::stable_sort(di.begin(), di.end(), [&](auto a, auto b) { return d[a] < d[b]; });
    std::vector<Nanos> rs(n), ds(m);
    for (std::size_t i = 0; i < n; i++) rs[i] = r[ri[i]];
    for (std::size_t j = 0; j < m; j++) ds[j] = d[di[j]];
    const Nanos w = to_nanos(window);

    std::vector<std::size_t> lo(n), hi(n), row(n + 1, 0);
    for (std::size_t i = 0, a = 0, b = 0; i < n; i++) {
        while (a < m && ds[a] < rs[i] - w) a++;
        if (b < a) b = a;
        while (b < m && ds[b] <= rs[i] + w) b++;
        lo[i] = a;
        hi[i] = b;
        row[i + 1] = row[i] + (b - a + 1);
    }
    std::vector<Value> best(row[n]);
    auto at = [&](std::size_t i, std::size_t j) -> Value {
        if (i == n) return {};
        return best[row[i] + (std::max(j, lo[i]) - lo[i])];
    };
    // 0: pair (i, j); 1: skip detection j; 2: skip reference i.
    auto choose = [&](std::size_t i, std::size_t j, Value &v) {
        Nanos e = ds[j] - rs[i];
        Value take = at(i + 1, j + 1);
        take.pairs++;
        take.cost += e < 0 ? -e : e;
        int pick = 0;
        v = take;
        if (Value skip_det = at(i, j + 1); better(skip_det, v)) v = skip_det, pick = 1;
        if (Value skip_ref = at(i + 1, j); better(skip_ref, v)) v = skip_ref, pick = 2;
        return pick;
    };
    for (std::size_t i = n; i-- > 0;) {
        best[row[i] + (hi[i] - lo[i])] = at(i + 1, hi[i]);
        for (std::size_t j = hi[i]; j-- > lo[i];) choose(i, j, best[row[i] + (j - lo[i])]);
    }

    std::vector<MatchPair> pairs;
    for (std::size_t i = 0, j = 0; i < n;) {
        j = std::max(j, lo[i]);
        if (j >= hi[i]) {
            i++;
            continue;
        }
        Value v;
        switch (choose(i, j, v)) {
        case 0: pairs.push_back({ri[i], di[j]}), i++, j++; break;
        case 1: j++; break;
        default: i++; break;
        }
    }
    return pairs;
}

TimingStats timing_stats(const std::vector<double> &errors)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TimingStats t{errors.size(), nan, nan, nan, nan};
    if (errors.empty()) return t;
    std::vector<double> a;
    a.reserve(errors.size());
    double sum = 0, sum_abs = 0;
    for (double e : errors) {
        sum += e;
        sum_abs += std::fabs(e);
        a.push_back(std::fabs(e));
    }
    std::sort(a.begin(), a.end());
    auto percentile = [&](double p) {
        double rank = p / 100 * double(a.size() - 1);
        std::size_t k = std::size_t(rank);
        if (k + 1 >= a.size()) return a.back();
        return a[k] + (rank - double(k)) * (a[k + 1] - a[k]);
    };
    t.mean_abs = sum_abs / double(a.size());
    t.median_abs = percentile(50);
    t.p95_abs = percentile(95);
    t.bias = sum / double(a.size());
    return t;
}

double Score::precision() const
{
    return detections ? double(matched) / double(detections) : 1.0;
}

double Score::recall() const
{
    return references ? double(matched) / double(references) : 1.0;
}

double Score::f_measure() const
{
    double p = precision(), r = recall();
    return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
}

void Score::add(const Score &o)
{
    references += o.references;
    detections += o.detections;
    matched += o.matched;
    errors.insert(errors.end(), o.errors.begin(), o.errors.end());
    missed.insert(missed.end(), o.missed.begin(), o.missed.end());
    spurious.insert(spurious.end(), o.spurious.begin(), o.spurious.end());
}

Score score_onsets(const std::vector<double> &ref, const std::vector<double> &det, double window)
{
    Score s;
    s.references = ref.size();
    s.detections = det.size();
    auto pairs = match_onsets(ref, det, window);
    s.matched = pairs.size();
    std::vector<char> ref_used(ref.size(), 0), det_used(det.size(), 0);
    for (auto &p : pairs) {
        s.errors.push_back(det[p.det] - ref[p.ref]);
        ref_used[p.ref] = det_used[p.det] = 1;
    }
    for (std::size_t i = 0; i < ref.size(); i++)
        if (!ref_used[i]) s.missed.push_back(ref[i]);
    for (std::size_t j = 0; j < det.size(); j++)
        if (!det_used[j]) s.spurious.push_back(det[j]);
    std::sort(s.missed.begin(), s.missed.end());
    std::sort(s.spurious.begin(), s.spurious.end());
    return s;
}

void add_by_label(const std::vector<Event> &ref, const std::vector<double> &det, double window,
                  std::map<std::string, LabelScore> &by_label)
{
    for (auto &e : ref) by_label[e.label].references++;
    for (auto &p : match_onsets(event_times(ref), det, window)) {
        auto &l = by_label[ref[p.ref].label];
        l.matched++;
        l.errors.push_back(det[p.det] - ref[p.ref].time);
    }
}

}  // namespace pbpipe
