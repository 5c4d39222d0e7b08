#include "latency.hpp"

#include "detector_args.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace pbpipe {

double measure_latency_ms(const DetectorSettings &s, int sr, int nchannels, bool &found)
{
    // Front ends may measure from several threads at once.
    static std::mutex lock;
    std::lock_guard hold(lock);
    static std::map<std::string, std::pair<double, bool>> cache;
    std::string key = std::to_string(sr) + "|" + std::to_string(nchannels) + "|" +
                      std::to_string(s.block) + "|";
    for (auto &w : s.args) key += w + " ";
    for (auto &m : s.sends) key += "|" + m;
    if (auto it = cache.find(key); it != cache.end()) {
        found = it->second.second;
        return it->second.first;
    }

    DetectorShape shape = detector_shape(s.args);
    DetectorSettings measured = s;
    if (shape.npoints > latency_max_points) {
        // The option form's last -npts decides; a positional form has none
        // (its window is the default).
        for (std::size_t i = 0; i + 1 < measured.args.size(); i++)
            if (measured.args[i] == "-npts") measured.args[i + 1] = std::to_string(latency_max_points);
        shape = detector_shape(measured.args);
    }
    const int rate = std::min(sr, latency_max_rate);  // simulated rate, Hz
    // Room for the window, the capture delay and the debounce of a click.
    long spacing = std::max<long>(long(0.25 * rate), 2L * (shape.npoints + 8L * shape.hop));
    // Frames and blocks line up again after lcm(hop, block) samples: the
    // clicks are spread over that period, kept in order.
    long period = std::lcm(long(shape.hop), long(s.block));
    period = std::min(period, 4L * rate);
    spacing = std::max(spacing, 2 * period);
    const int nclicks = int(std::clamp<long>(latency_budget / spacing, 8, 48));
    std::vector<long> at(nclicks);
    std::uint32_t lcg = 12345;
    for (int k = 0; k < nclicks; k++) {
        lcg = lcg * 1664525u + 1013904223u;
        at[std::size_t(k)] = (k + 1) * spacing + long(lcg >> 8) % period;
    }
    long total = (nclicks + 2) * spacing + period;

    std::vector<ConsoleLine> scratch;
    Detector det(measured, rate, nchannels, scratch);
    double sum = 0;
    int matched = 0;
    if (det.ok()) {
        for (auto &m : s.sends) det.send(m);
        long pos = 0;
        std::size_t next = 0;
        auto feeder = [&](t_sample *out, int n) {
            std::fill(out, out + n, 0.0f);
            for (std::size_t k = next; k < at.size() && at[k] < pos + n; k++)
                if (at[k] >= pos) out[at[k] - pos] = 0.9f;
        };
        for (int i = 0; i < det.ninputs(); i++) det.rt().feed(det.obj(), i, feeder);
        long nblocks = (total + s.block - 1) / s.block;
        for (long b = 0; b < nblocks; b++) {
            det.rt().run_blocks(1);
            pos += s.block;
            while (next < at.size() && at[next] < pos - spacing) next++;
        }
        // Each click's report is the first detected attack after it and
        // before the next click.
        std::size_t r = 0;
        for (int k = 0; k < nclicks; k++) {
            double t0 = double(at[std::size_t(k)]) / rate;
            double t1 = k + 1 < nclicks ? double(at[std::size_t(k) + 1]) / rate : 1e300;
            while (r < det.reports.size() && (det.reports[r].templ < 0 || det.reports[r].time < t0 - 0.05))
                r++;
            if (r < det.reports.size() && det.reports[r].time < t1 - 0.05) {
                sum += det.reports[r].time - t0;
                matched++;
                r++;
            }
        }
    }
    // Without a detector there is nothing to measure; the file's own
    // detector will fail and say why.
    // A hop longer than the window skips the samples in between: clicks
    // there go unheard, and only the share npoints / hop is expected.
    const double heard = std::min(1.0, double(shape.npoints) / shape.hop);
    found = !det.ok() || matched >= std::max(4, int(nclicks * heard / 2));
    // The lag in samples is the same at the file's rate.
    double ms = found ? sum / matched * 1000.0 * rate / sr : 0.0;
    cache[key] = {ms, found};
    return ms;
}

}  // namespace pbpipe
