// core_fixture.h: a dudi~ bank and object built without the host, for the
// core tests and the benchmark.
#ifndef PATCHBAY_TESTS_ONSET_CORE_FIXTURE_H
#define PATCHBAY_TESTS_ONSET_CORE_FIXTURE_H

#include "onset/powers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The power engine levels this processor runs (the 16-lane code also in
// 256-bit registers where AVX2 is there).
inline std::vector<int> engine_levels()
{
    std::vector<int> v = {DUDI_LEVEL_SCALAR, DUDI_LEVEL_SSE2};
    const int best = dudi_powers_level_available();
    if (best >= DUDI_LEVEL_AVX2)
        v.insert(v.end(), {DUDI_LEVEL_AVX2, DUDI_LEVEL_16ON8});
    if (best >= DUDI_LEVEL_AVX512)
        v.push_back(DUDI_LEVEL_AVX512);
    return v;
}

// One filter's analysis state: references into its input's arrays.
struct FilterState {
    float &power, &before, &report_power;
    int &countup;
    struct Ring {
        dudi_input *in;
        int j;
        float &operator[](int k) const { return in->mask[k][j]; }
    } mask;

    FilterState(dudi_input &in, int j)
        : power(in.power[j]), before(in.before[j]),
          report_power(in.report_power[j]), countup(in.countup[j]),
          mask{&in, j}
    {
    }
    // Every field the same, bit for bit.
    bool same_as(const FilterState &o) const
    {
        bool eq = bits(power) == bits(o.power) && bits(before) == bits(o.before) &&
                  bits(report_power) == bits(o.report_power) &&
                  countup == o.countup;
        for (int k = 0; k < DUDI_NMASK; k++)
            eq = eq && bits(mask[k]) == bits(o.mask[k]);
        return eq;
    }
    static uint32_t bits(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    }
};

// A bank designed by the core, kernels in vectors.
struct CoreBank {
    std::vector<dudi_filter> filters;
    std::vector<std::vector<float>> kernels;
    int designed = 0, why = -1;
    dudi_filterbank bank{};

    CoreBank(int N, int F, float halftones = 6, float O = 1,
             float firstbin = 1, float minbw = 1.5f)
        : filters(F), kernels(F)
    {
        designed = dudi_design_geometry(filters.data(), F, N, halftones, O,
                                        firstbin, minbw, &why);
        for (int j = 0; j < designed; j++) {
            kernels[j].resize(2 * filters[j].npoints);
            filters[j].kernel = kernels[j].data();
            dudi_design_kernel(&filters[j], N, kernels[j].data());
        }
        bank.nfilters = F;
        bank.npoints = N;
        bank.filters = filters.data();
        bank.plan = dudi_plan_new(filters.data(), F, N, malloc_bytes);
    }
    ~CoreBank() { dudi_plan_free(bank.plan, free_bytes); }
    CoreBank(const CoreBank &) = delete;

    static void *malloc_bytes(size_t n) { return calloc(1, n ? n : 1); }
    static void free_bytes(void *p, size_t) { free(p); }
};

// An object as dudi_new leaves it, without outlets or clock, whose inputs
// read from sig[i] (block samples each).  Its buffers hold bufsize samples
// (0: one window, so that the window always starts at buffers[i][0]).
struct CoreObject {
    CoreBank bank;
    std::vector<dudi_input> inputs;
    std::vector<std::vector<float>> buffers, sig;
    dudi_object x{};

    CoreObject(int N = 256, int hop = 128, int ninputs = 1, int F = 11,
               int block = 64, int bufsize = 0)
        : bank(N, F), inputs(ninputs),
          buffers(ninputs, std::vector<float>(bufsize > N ? bufsize : N)),
          sig(ninputs, std::vector<float>(block))
    {
        for (int i = 0; i < ninputs; i++) {
            inputs[i] = dudi_input{};
            inputs[i].buffer = buffers[i].data();
            inputs[i].signal = sig[i].data();
        }
        x.npoints = N;
        x.hop = hop;
        x.nfilters = F;
        x.halftones = 6;
        x.hithresh = 5;
        x.lothresh = 2.5f;
        x.minvel = 7;
        x.maskdecay = 0.7f;
        x.maskperiod = 4;
        x.attackframes = 1;
        x.filterbank = &bank.bank;
        x.inputs = inputs.data();
        x.ninputs = ninputs;
        x.sr = 44100;
        x.bufsize = (int)buffers[0].size();
    }
    ~CoreObject() { dudi_frames_free(x.frames, CoreBank::free_bytes); }
    CoreObject(const CoreObject &) = delete;
    // Gives the object the frame state dudi_new gives it, so that
    // applications are taken over from frame to frame.
    void use_frames()
    {
        x.frames = dudi_frames_new(bank.filters.data(), x.nfilters, x.npoints,
                                   x.hop, x.ninputs, CoreBank::malloc_bytes);
    }
    FilterState state(int input, int j) { return FilterState(inputs[input], j); }
};

#endif
