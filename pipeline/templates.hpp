// The classify stage: spectral templates learned from the onsets the second
// stage keeps, matched against every onset, read from and written to the
// detector's template file format (so a file from either works with both).
//
// The arithmetic is the detector's: an example is scaled to a Euclidean
// length of 100 over all its inputs and averaged into the group being
// learned; an onset matches the group whose templates have the largest dot
// product with its spectra (the lowest group among equals).
#ifndef PIPELINE_TEMPLATES_HPP
#define PIPELINE_TEMPLATES_HPP

#include "detector.hpp"

#include <string>
#include <vector>

namespace pbpipe {

class TemplateStore {
  public:
    // Templates of nfilters values; a group holds one per input.
    TemplateStore(int ninputs, int nfilters) : ninputs_(ninputs), nfilters_(nfilters) {}

    int groups() const { return int(values_.size()) / (ninputs_ * nfilters_); }
    int templates() const { return groups() * ninputs_; }

    // Learning: every example from now on goes into a group of n examples;
    // the next example after a full group starts a new one.  n <= 0 stops.
    void learn(int n);
    // Trains on one onset when learning.
    void train(const OnsetReport &r);
    // The best-matching group, 0 with no templates; -1 if none scores
    // (non-finite values from a file).
    int match(const OnsetReport &r) const;

    // Reads a template file, replacing the store: a stream of numbers taken
    // nfilters at a time, up to the first token that is not a number; an
    // incomplete template and the templates past the last whole group are
    // dropped (their count in `dropped`).  False if it cannot be read or
    // holds a value that is not finite (template_file_problem); the store
    // is then unchanged.
    bool read(const std::string &path, int &dropped);
    // Writes one template per line, each value "%6.2f ", whole or not at
    // all; false with the reason in err on failure.
    bool write(const std::string &path, std::string &err) const;

  private:
    int ninputs_, nfilters_;
    std::vector<float> values_;  // group by group, input by input, nfilters each
    int learn_ = 0, count_ = 0;  // examples per group; examples in the last group
};

// What keeps a template file from being used, in words, or "": it cannot
// be opened or read (a folder), or one of its numbers is not finite ("nan",
// "inf", 1e39), against which every onset would match no template at all.
std::string template_file_problem(const std::string &path);

}  // namespace pbpipe

#endif
