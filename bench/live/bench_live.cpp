// The work of one JACK callback or LV2 run() of the live front ends:
// LiveSession::process on 64-frame periods at 48 kHz, one input, with the
// second stage and raw, on noise with a sharp burst every 300 periods (an
// attack to report about every 0.4 s).  The figure is the time per period;
// the period itself lasts 1333 us.
#include "pipeline/live_session.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_LivePeriod(benchmark::State &state)
{
    pbpipe::SessionOptions o;
    o.det.plugin_dir = PB_PLUGIN_DIR;
    o.det.block = 64;
    o.raw = state.range(0) != 0;
    o.notes = false;
    std::vector<pbpipe::ConsoleLine> console;
    pbpipe::LiveSession s(o, 48000, 1, console);
    s.go_live(64);
    // 300 periods of sound, played in a loop.
    std::vector<float> sound(300 * 64);
    unsigned r = 1;
    for (std::size_t i = 0; i < sound.size(); i++) {
        r = r * 1664525u + 1013904223u;
        const float x = float(int(r >> 9) - (1 << 22)) / float(1 << 22);
        sound[i] = i < 3 * 64 ? x : 0.001f * x;
    }
    std::size_t at = 0;
    long onsets = 0;
    for (auto _ : state) {
        const float *in[] = {sound.data() + at};
        s.process(in, 64);
        onsets += s.count();
        at = (at + 64) % sound.size();
    }
    state.counters["onsets"] = double(onsets);
    state.SetLabel(o.raw ? "raw" : "second stage");
}
BENCHMARK(BM_LivePeriod)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
