// dudi_reports.h: a runtime with 1 ms blocks in which reports of detected
// attacks are staged the way the perform routine stages them (captured
// powers, hit set, clock armed), so that every value is known exactly; and
// the scratch folders and files of the template file tests.
#ifndef PATCHBAY_TESTS_ONSET_DUDI_REPORTS_H
#define PATCHBAY_TESTS_ONSET_DUDI_REPORTS_H

#include "tests/onset/dudi_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Powers = std::vector<std::vector<float>>;  // [input][filter]

// A runtime with 1 ms blocks, so that logical times are whole milliseconds.
struct Reports : DudiRun {
    Reports() : DudiRun(48, 48000) {}

    void set_report(dudi_object *x, const Powers &p)
    {
        for (int i = 0; i < x->ninputs; i++)
            for (int j = 0; j < x->nfilters; j++)
                x->inputs[i].report_power[j] =
                    i < (int)p.size() && j < (int)p[i].size() ? p[i][j] : 0.0f;
    }
    // A detected attack with these captured powers, reported after the next
    // block.
    void hit(dudi_object *x, const Powers &p)
    {
        set_report(x, p);
        x->hit = 1;
        clock_delay(x->clock, 0);
        rt->run_blocks(1);
    }
    void wait_ms(int ms) { rt->run_blocks(ms); }
};

inline float spectrum_value(float p) { return p > 0 ? (float)(100.0 * (double)qrsqrt(qrsqrt(p))) : 0.0f; }

inline std::string tmpdir()
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : "/tmp";
    std::string cmd = "mkdir -p '" + root + "'";
    if (std::system(cmd.c_str()) != 0)
        root = "/tmp";
    std::string templ = root + "/dudiXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    const char *d = mkdtemp(buf.data());
    return d ? d : "/tmp";
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string write_templates(const std::string &dir, const char *name,
                                   const std::string &text)
{
    std::string path = dir + "/" + name;
    spit(path, text);
    return path;
}

#endif
