// filterbank.cpp: geometry and kernels of the dudi~ band-pass filters.
//
// Filters are spaced by a fixed frequency ratio; each kernel is a sine
// window times a complex exponential at the filter's center, as long as
// 0.75 N / bandwidth samples, applied every quarter of that length across
// the analysis window.  Every step keeps the precision it is defined with
// (single unless marked double); nothing here calls the host.
#include "dudi.h"

#include <cmath>
#include <cstdint>

namespace {

// One filter's geometry from its center, bandwidth and unrounded length.
void make_geometry(dudi_filter *f, int npoints, float cf, float bw, int len)
{
    int hop = dudi_toint((double)npoints * 0.25 * 0.75 / (double)bw);
    // len >= 4 implies hop >= 1 (the quotient above is exactly a quarter of
    // the one that gave len); keep the division below defined regardless.
    if (hop < 1)
        hop = 1;
    int length = len < npoints ? len : npoints;
    int slack = npoints - length;
    int nhops = dudi_toint((double)((float)slack / (float)hop) + 1.0);
    // The single-precision quotient could round up to the next integer for
    // windows beyond 2^24 samples; never let an application leave the
    // buffer.
    while (nhops > 1 && (int64_t)hop * (nhops - 1) > slack)
        nhops--;
    int skip = dudi_toint((double)(slack - hop * (nhops - 1)) * 0.5);
    f->npoints = length;
    f->hop = hop;
    f->skip = skip;
    f->nhops = nhops;
    f->centerfreq = cf;
    f->bandwidth = bw;
    f->kernel = nullptr;
}

}  // namespace

int dudi_design_geometry(dudi_filter *filters, int nfilters, int npoints,
                         float halftones, float overlap, float firstbin,
                         float minbandwidth, int *why)
{
    const double N = (double)npoints;
    float r = (float)std::exp((double)halftones * 0.057762265046662105);
    float k = (r - 1.0f) / (r + 1.0f);
    float m = minbandwidth;
    if (m < 1.5f)
        m = 1.5f;
    float cf = firstbin;
    if ((double)cf < (double)m / 1.5)
        cf = (float)((double)m / 1.5);
    float bw = overlap * (k * cf);
    if ((double)bw < (double)m * 0.5)
        bw = (float)((double)m * 0.5);
    float nyq = (float)(npoints / 2);

    int d = 0;
    *why = DUDI_DESIGN_COMPLETE;
    if (cf > nyq) {
        *why = DUDI_DESIGN_NYQUIST;
    } else {
        int len = dudi_toint(N * 0.75 / (double)bw);
        if (len <= 3)
            *why = DUDI_DESIGN_SHORT;
        else {
            while (d < nfilters) {
                make_geometry(&filters[d], npoints, cf, bw, len);

                float ncf = (cf + bw / overlap) / (1.0f - k);
                float nbw = k * (overlap * ncf);
                if ((double)m * 0.5 > (double)nbw) {
                    nbw = (float)((double)m * 0.5);
                    ncf = cf + m / overlap;
                }
                d++;
                if (d == nfilters)
                    break;
                if (ncf > nyq) {
                    *why = DUDI_DESIGN_NYQUIST;
                    break;
                }
                len = dudi_toint(N * 0.75 / (double)nbw);
                if (len <= 3) {
                    *why = DUDI_DESIGN_SHORT;
                    break;
                }
                cf = ncf;
                bw = nbw;
            }
        }
    }
    for (int j = d; j < nfilters; j++)
        filters[j] = dudi_filter{};
    return d;
}

void dudi_design_kernel(const dudi_filter *f, int npoints, float *out)
{
    const int length = f->npoints;
    const float cf = f->centerfreq;
    const double wstep = 6.28318 / (double)length;
    const double pstep = 6.28318 / (double)npoints;
    float sum = 0.0f;
    for (int i = 0; i < length; i++) {
        float theta = (float)((double)i * wstep);
        float w = (float)std::sin(0.5 * (double)theta);
        float p = (float)((double)(cf * (float)i) * pstep);
        out[2 * i] = (float)((double)w * std::cos((double)p));
        out[2 * i + 1] = (float)((double)w * std::sin((double)p));
        sum += w;
    }
    float g = (float)(1.0 / ((double)sum * std::sqrt((double)f->nhops)));
    for (int i = 0; i < 2 * length; i++)
        out[i] *= g;
}
