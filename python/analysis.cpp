/*
 * Runs a caller's sample arrays through the onset session or the peak finder and gathers the
 * outcome into one plain result struct. Both runs hand the pipeline the result's console vector
 * and turn setup or processing errors into a Failure that quotes its error lines. The temporary
 * file class carries template text to and from code that works with file paths.
 */
#include "analysis.hpp"

#include "host/runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pbpy {

// mkstemp replaces the six X's in place, so it needs a writable buffer, and it creates and opens
// the file in one step. An unset or empty TMPDIR falls back to /tmp.
TempFile::TempFile(const std::string &text)
{
    const char *dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/patchbay-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) throw Failure("cannot make a temporary file in " + tmpl.substr(0, tmpl.rfind('/')));
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close stands first so that it runs even after a short write; its own failure counts too.
    ok = close(fd) == 0 && ok;
    path_ = tmpl;
    if (!ok) throw Failure("cannot write the temporary file " + path_);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

std::string TempFile::read() const
{
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::string console_errors(const std::vector<pbpipe::ConsoleLine> &lines)
{
    std::string s;
    for (auto &c : lines)
        if (c.error) s += (s.empty() ? "" : "; ") + c.text;
    return s;
}

}  // namespace

OnsetResult run_onsets(const pbpipe::SessionOptions &job, const Sound &sound)
{
    OnsetResult res;
    const int nch = int(sound.channels.size());
    pbpipe::OnsetSession session(job, sound.sr, nch, res.console);
    using P = pbpipe::OnsetSession::Problem;
    switch (session.problem()) {
    case P::none:
        break;
    case P::no_detector: {
        std::string why = console_errors(res.console);
        throw Failure("dudi~ could not be created" + (why.empty() ? "" : ": " + why));
    }
    case P::refused: {
        std::string why = console_errors(res.console);
        throw Failure("dudi~ refused \"" + session.refused() + "\"" + (why.empty() ? "" : ": " + why));
    }
    case P::unreadable_templates:
        throw Failure("cannot read templates from " + job.templates);
    }
    auto &det = session.detector();
    res.ninputs = det.ninputs();
    res.latency_ms = session.latency_ms();
    session.push(sound.channels, sound.n);
    session.finish();
    // Taken after finish(), once the stream has ended; session.onsets is spent from here on.
    res.reports = std::move(session.onsets);
    if (job.save_templates) {
        TempFile file;
        // A store held by the session is written directly; otherwise the detector gets a write
        // message and shows failure in write_failed.
        if (pbpipe::TemplateStore *store = session.store()) {
            std::string why;
            if (!store->write(file.path(), why)) throw Failure("cannot write the templates: " + why);
        } else {
            std::vector<t_atom> a = {pb::atom(std::string_view(file.path()))};
            det.rt().send(det.obj(), 0, "write", a);
            if (det.write_failed) throw Failure("cannot write the templates to " + file.path());
        }
        res.templates_text = file.read();
    }
    // The width comes from the first spectrum; without one the plan gives it, so an empty result
    // still has a filter count.
    res.nfilters = !res.reports.empty() && !res.reports[0].spectra.empty()
                       ? int(res.reports[0].spectra[0].size())
                       : pbpipe::detector_size(session.plan().det, session.plan().ninputs).filters;
    return res;
}

PeakResult run_peaks(const pbpipe::PeakSettings &s, std::size_t hop, const float *samples,
                     std::size_t n, int sr)
{
    PeakResult res;
    pbpipe::PeakFinder finder(s, sr, res.console);
    if (!finder.ok()) {
        std::string why = console_errors(res.console);
        throw Failure("pique could not be created" + (why.empty() ? "" : ": " + why));
    }
    const std::size_t N = std::size_t(s.npoints);
    for (std::size_t start : pbpipe::frame_starts(n, N, hop ? hop : N)) {
        // starts and peaks grow together: three peaks in the frame at 2048 add 2048 three times.
        for (auto &p : finder.find(samples + start, n - start)) {
            res.starts.push_back(start);
            res.peaks.push_back(p);
        }
        if (finder.errors()) throw Failure("pique: " + console_errors(res.console));
    }
    return res;
}

}  // namespace pbpy
