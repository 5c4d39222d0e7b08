/*
 * Carries the FileResult of one input from a worker process to its parent, and prints results as
 * text, csv, json lines or label tracks. write_result and read_result go through the same fields
 * in the same order, with Writer and Reader each keeping a flag that stops further transfers after
 * the first failure. write_header and write_reports share the column layout, so a change to one
 * needs the matching change in the other.
 */
#include "onset_report.hpp"

#include "cli_util.hpp"

#include <cinttypes>
#include <cmath>

namespace pbcli {

namespace {

// Values go out as their bytes in memory, with this machine's sizes and byte order, which suits a
// record read back by a process forked from the same program. After a failed write ok stays false
// and later calls do nothing, so one check at the end is enough.
struct Writer {
    std::FILE *f;
    bool ok = true;
    void raw(const void *p, std::size_t n) { ok = ok && std::fwrite(p, 1, n, f) == n; }
    // The argument's type sets the number of bytes, so the get in read_result must name the same
    // type.
    template <typename T> void put(T v) { raw(&v, sizeof v); }
    void str(const std::string &s)
    {
        // The count is given a fixed 64-bit type to match Reader::size; "abc" takes 8 + 3 bytes.
        put<std::uint64_t>(s.size());
        raw(s.data(), s.size());
    }
    void floats(const std::vector<float> &v)
    {
        put<std::uint64_t>(v.size());
        raw(v.data(), v.size() * sizeof(float));
    }
};

struct Reader {
    std::FILE *f;
    bool ok = true;
    void raw(void *p, std::size_t n) { ok = ok && std::fread(p, 1, n, f) == n; }
    template <typename T> T get()
    {
        T v{};
        raw(&v, sizeof v);
        return v;
    }
    // Sizes are bounded so that a damaged record cannot ask for gigabytes.
    std::uint64_t size()
    {
        auto n = get<std::uint64_t>();
        if (n > (1u << 28)) ok = false;
        // After a failure the count is 0, so the strings and vectors sized by it stay empty.
        return ok ? n : 0;
    }
    std::string str()
    {
        std::string s(size(), '\0');
        raw(s.data(), s.size());
        return s;
    }
    std::vector<float> floats()
    {
        // For an empty vector n is 0 and fread returns 0, which equals n, so ok stays true.
        std::vector<float> v(size());
        raw(v.data(), v.size() * sizeof(float));
        return v;
    }
};

// Written at both ends of the record: the first copy rejects other data, the last shows that the
// reader passed over as many bytes as were written.
const std::uint32_t result_magic = 0x70624f31;  // "pbO1"

}  // namespace

// A field added here must be added at the same place in read_result. interrupted is not in the
// record, because a worker that was interrupted exits before it writes one.
bool write_result(std::FILE *f, const FileResult &r)
{
    Writer w{f};
    w.put(result_magic);
    w.str(r.path);
    w.put<std::uint8_t>(r.ok);
    w.str(r.error);
    w.put(r.sample_rate);
    w.put(r.ninputs);
    w.put(r.start);
    w.put(r.duration);
    w.put(r.latency_ms);
    w.put<std::uint64_t>(r.reports.size());
    for (auto &rep : r.reports) {
        w.put(rep.time);
        w.put(rep.templ);
        w.put(rep.velocity);
        w.put(rep.temperature);
        w.put<std::uint64_t>(rep.spectra.size());
        for (auto &s : rep.spectra) w.floats(s);
    }
    w.put<std::uint64_t>(r.console.size());
    for (auto &c : r.console) {
        w.put<std::uint8_t>(c.error);
        w.str(c.text);
    }
    // This one count serves both outlines, so env_max must have as many entries as env_min.
    w.put<std::uint64_t>(r.env_min.size());
    for (std::size_t i = 0; i < r.env_min.size(); i++) {
        w.floats(r.env_min[i]);
        w.floats(r.env_max[i]);
    }
    w.put(result_magic);
    // The worker leaves through _exit, which does not flush stdio buffers; without this fflush the
    // parent could find a cut-off record.
    return w.ok && std::fflush(f) == 0;
}

// Reads from the current position, so the caller rewinds first. On false r may be partly filled;
// run_parallel then replaces it with a fresh result.
bool read_result(std::FILE *f, FileResult &r)
{
    Reader rd{f};
    if (rd.get<std::uint32_t>() != result_magic) return false;
    r.path = rd.str();
    r.ok = rd.get<std::uint8_t>() != 0;
    r.error = rd.str();
    r.sample_rate = rd.get<int>();
    r.ninputs = rd.get<int>();
    r.start = rd.get<double>();
    r.duration = rd.get<double>();
    r.latency_ms = rd.get<double>();
    auto nrep = rd.size();
    r.reports.resize(nrep);
    for (auto &rep : r.reports) {
        // Leaves at the first failure instead of walking through a possibly huge number of reports
        // from a damaged count.
        if (!rd.ok) return false;
        rep.time = rd.get<double>();
        rep.templ = rd.get<int>();
        rep.velocity = rd.get<float>();
        rep.temperature = rd.get<float>();
        rep.spectra.resize(rd.size());
        for (auto &s : rep.spectra) s = rd.floats();
    }
    r.console.resize(rd.size());
    for (auto &c : r.console) {
        c.error = rd.get<std::uint8_t>() != 0;
        c.text = rd.str();
    }
    auto nenv = rd.size();
    r.env_min.resize(nenv);
    r.env_max.resize(nenv);
    for (std::size_t i = 0; i < nenv && rd.ok; i++) {
        r.env_min[i] = rd.floats();
        r.env_max[i] = rd.floats();
    }
    return rd.ok && rd.get<std::uint32_t>() == result_magic;
}

void write_header(std::FILE *out, OnsetFormat fmt, bool spectra, int ninputs, int nfilters)
{
    if (fmt == OnsetFormat::csv) {
        std::fputs("file,time,template,velocity,temperature", out);
        // Columns run input by input: 2 inputs with 3 filters give s0_0, s0_1, s0_2, s1_0, s1_1,
        // s1_2, the order in which write_reports prints the values.
        if (spectra)
            for (int i = 0; i < ninputs; i++)
                for (int j = 0; j < nfilters; j++) std::fprintf(out, ",s%d_%d", i, j);
        std::fputc('\n', out);
    } else if (fmt == OnsetFormat::text) {
        // The widths 10, 8, 9 and 11 are those of the text rows, whose two leading spaces stand
        // under the "# " here.
        std::fprintf(out, "# %10s %8s %9s %11s%s\n", "time", "template", "velocity",
                     "temperature", spectra ? "  spectrum per input" : "");
    }
}

void write_reports(std::FILE *out, OnsetFormat fmt, bool spectra, bool multi,
                   const FileResult &r, std::size_t csv_values)
{
    // Several files in one stream: text and label tracks head each file's
    // part with its name (csv and json name the file on every row).
    if ((fmt == OnsetFormat::text || fmt == OnsetFormat::labels) && multi)
        std::fprintf(out, "# %s\n", r.path.c_str());
    for (auto &rep : r.reports) {
        switch (fmt) {
        case OnsetFormat::text:
            std::fprintf(out, "  %10.4f %8d %9.2f %11.3f", rep.time, rep.templ,
                         double(rep.velocity), double(rep.temperature));
            if (spectra)
                for (std::size_t i = 0; i < rep.spectra.size(); i++) {
                    std::fputs(i ? "  |" : " ", out);
                    for (float v : rep.spectra[i]) std::fprintf(out, " %7.2f", double(v));
                }
            std::fputc('\n', out);
            break;
        case OnsetFormat::csv:
            std::fprintf(out, "%s,%.6f,%d,%s,%s", csv_field(r.path).c_str(), rep.time,
                         rep.templ, format_float(rep.velocity).c_str(),
                         format_float(rep.temperature).c_str());
            if (spectra) {
                std::size_t n = 0;
                for (auto &s : rep.spectra)
                    for (float v : s) {
                        std::fprintf(out, ",%s", format_float(v).c_str());
                        n++;
                    }
                // Fills the row up to the header's width: with 6 columns and 4 values, two bare
                // commas follow.
                for (; n < csv_values; n++) std::fputc(',', out);
            }
            std::fputc('\n', out);
            break;
        case OnsetFormat::json: {
            // One object per line with no array around them, so the output of several files can
            // simply be joined. The spectra key is written whatever the spectra flag says.
            std::fprintf(out, "{\"file\":%s,\"time\":%.6f,\"template\":%d,\"velocity\":%s,"
                              "\"temperature\":%s,\"spectra\":[",
                         json_string(r.path).c_str(), rep.time, rep.templ,
                         json_number(rep.velocity).c_str(),
                         json_number(rep.temperature).c_str());
            for (std::size_t i = 0; i < rep.spectra.size(); i++) {
                std::fputs(i ? ",[" : "[", out);
                for (std::size_t j = 0; j < rep.spectra[i].size(); j++)
                    std::fprintf(out, "%s%s", j ? "," : "",
                                 json_number(rep.spectra[i][j]).c_str());
                std::fputc(']', out);
            }
            std::fputs("]}\n", out);
            break;
        }
        case OnsetFormat::labels:
            // Start and end are the same time, which makes a point label; the template number is
            // its text.
            std::fprintf(out, "%.6f\t%.6f\t%d\n", rep.time, rep.time, rep.templ);
            break;
        case OnsetFormat::midi:  // a file of its own, written by the command
            break;
        }
    }
}

}  // namespace pbcli
