/*
 * Averages onset spectra into templates, scores onsets against them by dot product, and moves the
 * set to and from text. It all works on one flat array, values_, where a value sits at (group *
 * ninputs_ + input) * nfilters_ + filter. train() ignores onsets until learn() has been given a
 * positive count. match() and write() leave the array alone, while read() replaces it once
 * template_file_problem() has accepted the file.
 */
#include "templates.hpp"

#include "common/safe_write.hpp"
#include "host/plugin_api.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pbpipe {

void TemplateStore::learn(int n)
{
    learn_ = n > 0 ? n : 0;
    // A group cut short here keeps its average and still takes part in match(); the next example
    // opens a new group.
    count_ = 0;
}

void TemplateStore::train(const OnsetReport &r)
{
    if (learn_ <= 0) return;
    const std::size_t size = std::size_t(ninputs_) * std::size_t(nfilters_);
    // Inputs or filters absent from the report count as zero, so a short report cannot index out
    // of range.
    auto value = [&](int i, int j) {
        return std::size_t(i) < r.spectra.size() && std::size_t(j) < r.spectra[std::size_t(i)].size()
                   ? r.spectra[std::size_t(i)][std::size_t(j)]
                   : 0.0f;
    };
    float q = 0;
    for (int i = 0; i < ninputs_; i++)
        for (int j = 0; j < nfilters_; j++) q += value(i, j) * value(i, j);
    // The floor keeps the scale finite for a silent onset, whose template is then all zeros.
    if (double(q) < 1e-15) q = 1e-15f;
    const float f = qrsqrt(q) * 100;
    if (count_ == 0) {
        values_.resize(values_.size() + size);
        // Taken after the resize, which may move the array.
        float *t = values_.data() + values_.size() - size;
        for (int i = 0; i < ninputs_; i++)
            for (int j = 0; j < nfilters_; j++) t[i * nfilters_ + j] = f * value(i, j);
    } else {
        float *t = values_.data() + values_.size() - size;
        const float n = float(count_);
        for (int i = 0; i < ninputs_; i++)
            for (int j = 0; j < nfilters_; j++) {
                float &v = t[i * nfilters_ + j];
                // Running mean, with n examples already in v: 40 then 60 gives 50, and a third of
                // 80 gives (2 * 50 + 80) / 3 = 60.
                v = (n * v + f * value(i, j)) / (n + 1);
            }
    }
    // With learn_ at 3 the count runs 1, 2, 0, and that 0 makes the next example append a group.
    count_ = count_ + 1 == learn_ ? 0 : count_ + 1;
}

int TemplateStore::match(const OnsetReport &r) const
{
    if (values_.empty()) return 0;
    const std::size_t size = std::size_t(ninputs_) * std::size_t(nfilters_);
    float best = -1e30f;
    int group = -1;
    for (int g = 0; g < groups(); g++) {
        const float *t = values_.data() + std::size_t(g) * size;
        float score = 0;
        for (int i = 0; i < ninputs_; i++) {
            const auto *s = std::size_t(i) < r.spectra.size() ? &r.spectra[std::size_t(i)] : nullptr;
            for (int j = 0; j < nfilters_; j++) {
                float x = s && std::size_t(j) < s->size() ? (*s)[std::size_t(j)] : 0.0f;
                score += t[i * nfilters_ + j] * x;
            }
        }
        // A NaN score fails this test, so group can stay -1.
        if (score > best) {
            best = score;
            group = g;
        }
    }
    return group;
}

bool TemplateStore::read(const std::string &path, int &dropped)
{
    if (!template_file_problem(path).empty()) return false;
    std::FILE *fp = std::fopen(path.c_str(), "r");
    if (!fp) return false;
    values_.clear();
    std::vector<float> one(std::size_t(nfilters_), 0.0f);
    for (;;) {
        int j = 0;
        while (j < nfilters_ && std::fscanf(fp, "%f", &one[std::size_t(j)]) > 0) j++;
        if (j < nfilters_) break;
        values_.insert(values_.end(), one.begin(), one.end());
    }
    std::fclose(fp);
    // With 2 inputs and 11 filters, 60 numbers make 5 templates; dropped is 1 and 44 values stay,
    // as 2 groups. The 5 leftover numbers are not counted.
    const int count = int(values_.size()) / nfilters_;
    dropped = count % ninputs_;
    values_.resize(std::size_t(count - dropped) * std::size_t(nfilters_));
    return true;
}

std::string template_file_problem(const std::string &path)
{
    std::FILE *fp = std::fopen(path.c_str(), "r");
    if (!fp) return std::strerror(errno);
    // The numbers as read() takes them: up to the first token that is not one.
    long n = 0;
    float v;
    bool finite = true;
    while (finite && std::fscanf(fp, "%f", &v) > 0) {
        n++;
        finite = std::isfinite(v);
    }
    // Saved before fclose, which may change errno.
    const int err = std::ferror(fp) ? errno : 0;
    std::fclose(fp);
    if (err) return std::strerror(err);
    if (!finite) return "number " + std::to_string(n) + " is not a finite number";
    return "";
}

bool TemplateStore::write(const std::string &path, std::string &err) const
{
    // Whole or not at all: a failed write leaves the old file as it was.
    pbfile::SafeWriter out;
    std::FILE *fp = out.open(path) ? out.stream() : nullptr;
    if (!fp) {
        err = out.error();
        return false;
    }
    for (std::size_t k = 0; k < values_.size(); k++) {
        // The trailing space keeps values apart even when they fill the width.
        std::fprintf(fp, "%6.2f ", double(values_[k]));
        if ((k + 1) % std::size_t(nfilters_) == 0) std::fputc('\n', fp);
    }
    if (!out.commit()) {
        err = out.error();
        return false;
    }
    return true;
}

}  // namespace pbpipe
