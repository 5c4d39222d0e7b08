// plan.cpp: the plan of a dudi~ bank (which power engine runs, chosen once
// from what the processor has) and the reference power loop every engine
// reproduces bit for bit.
#include "powers.h"

float dudi_filter_power(const dudi_filter *f, const float *buffer)
{
    if (!f->npoints)
        return 0.0f;
    const float *k = f->kernel;
    float power = 0.0f;
    for (int a = 0; a < f->nhops; a++) {
        const float *b = buffer + f->skip + a * f->hop;
        float re = 0.0f, im = 0.0f;
        for (int i = 0; i < f->npoints; i++) {
            re += b[i] * k[2 * i];
            im += b[i] * k[2 * i + 1];
        }
        power += re * re + im * im;
    }
    return power;
}

int dudi_powers_level_available(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // The 256-bit forms too: the eight-lane batched engine uses them.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
        return DUDI_LEVEL_AVX512;
    if (__builtin_cpu_supports("avx2"))
        return DUDI_LEVEL_AVX2;
#endif
#if defined(__SSE2__)
    return DUDI_LEVEL_SSE2;
#else
    return DUDI_LEVEL_SCALAR;
#endif
}

namespace {

// Buffers from which the batched engine beats one buffer at a time: a
// batch costs about as much as one buffer costs the one-buffer engine times
// this, whatever its number of buffers up to the lane count.
int batch_threshold(int level)
{
    switch (level) {
    case DUDI_LEVEL_SCALAR: return 1 << 30;  // no batched engine
    case DUDI_LEVEL_SSE2: return 2;
    default: return 3;
    }
}

bool level_runs(int level)
{
    if (level == DUDI_LEVEL_16ON8)
        return dudi_powers_level_available() >= DUDI_LEVEL_AVX2;
    return level >= DUDI_LEVEL_SCALAR && level <= dudi_powers_level_available();
}

}  // namespace

struct dudi_plan *dudi_plan_new(const dudi_filter *filters, int nfilters,
                                int npoints, void *(*alloc)(size_t))
{
    dudi_plan *plan = (dudi_plan *)alloc(sizeof(dudi_plan));  // zero-filled
    plan->bytes = sizeof(dudi_plan);
    plan->nfilters = nfilters;
    plan->groups = dudi_groups_new(filters, nfilters, alloc);
    plan->rows = dudi_rows_new(filters, nfilters, npoints, alloc);
    plan->rows_on = 1;
    plan->batch = dudi_batch_new(filters, nfilters, npoints, alloc);
    for (int j = 0; j < nfilters && j < DUDI_SLOTS; j++)
        plan->live[j] = filters[j].npoints ? -1 : 0;
    dudi_plan_set_level(plan, dudi_powers_level_available());
    return plan;
}

void dudi_plan_free(struct dudi_plan *plan, void (*release)(void *, size_t))
{
    if (!plan)
        return;
    dudi_groups_free(plan->groups, release);
    dudi_rows_free(plan->rows, release);
    dudi_batch_free(plan->batch, release);
    release(plan, plan->bytes);
}

int dudi_plan_set_level(struct dudi_plan *plan, int level)
{
    if (!level_runs(level))
        level = dudi_powers_level_available();
    plan->level = level;
    plan->batch_min = plan->batch ? batch_threshold(level) : 1 << 30;
    return level;
}

void dudi_plan_set_rows(struct dudi_plan *plan, int on)
{
    plan->rows_on = on != 0;
}

void dudi_plan_set_batch_min(struct dudi_plan *plan, int n)
{
    plan->batch_min = plan->batch && plan->level > DUDI_LEVEL_SCALAR
                          ? (n < 1 ? 1 : n)
                          : 1 << 30;
}

void dudi_bank_powers(const dudi_filterbank *bank, int nfilters,
                      const float *buffer, float *power)
{
    const dudi_plan *plan = bank->plan;
    if (plan && plan->nfilters >= nfilters && plan->level > DUDI_LEVEL_SCALAR) {
        if (plan->level >= DUDI_LEVEL_AVX2 && plan->rows_on && plan->rows &&
            dudi_rows_powers(plan->rows, plan->level, nfilters, buffer, power))
            return;
        dudi_groups_powers(plan->groups, plan->level >= DUDI_LEVEL_AVX2,
                           nfilters, buffer, power);
        return;
    }
    for (int j = 0; j < nfilters; j++)
        power[j] = dudi_filter_power(&bank->filters[j], buffer);
}

void dudi_bank_powers_many(const dudi_filterbank *bank, int nfilters,
                           const float *const *buffers, int n, float *power)
{
    const dudi_plan *plan = bank->plan;
    if (plan && plan->nfilters >= nfilters && n >= plan->batch_min) {
        dudi_batch_powers(plan->batch, plan->level, nfilters, buffers, n,
                          power);
        return;
    }
    for (int b = 0; b < n; b++)
        dudi_bank_powers(bank, nfilters, buffers[b], power + (size_t)b * nfilters);
}
