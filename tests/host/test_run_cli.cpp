// patchbay run as a program: recording to a WAV file, scripts from standard
// input, and its option errors.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs the built program through a shell and checks its exit status and printed text. Each test
// joins the program path and plug-in option into a command line, hands it to a helper that reads
// standard output to its end, and compares the returned Result. The first test writes a script
// into a fresh temporary folder and reads the recorded sound file back with libsndfile. The second
// pipes scripts in and uses shell redirections to choose which stream is captured.
struct Result {
    int status;
    std::string out;
};

// Runs a shell command line, returning its exit status and standard output.
Result sh(const std::string &cmd)
{
    // A status of -1 means that popen failed or the command did not exit normally; a real exit
    // status is 0 to 255, so the two cannot be confused.
    Result r{-1, {}};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string tmpdir()
{
    const char *base = std::getenv("PB_TEST_TMP");
    std::string root = base ? base : "/tmp";
    std::system(("mkdir -p '" + root + "'").c_str());
    std::string t = root + "/runcliXXXXXX";
    // mkdtemp replaces the six X characters in place, so t then holds the real folder name.
    EXPECT_NE(mkdtemp(t.data()), nullptr);
    return t;
}

const std::string patchbay = PB_PATCHBAY;
const std::string plugins = std::string(" --plugins ") + PBT_PLUGIN_DIR;

TEST(RunCli, RecordsFloatWavBesideTheScript)
{
    std::string dir = tmpdir();
    std::ofstream(dir + "/rec.pb") << "create g pbt_gain~ 0.5\n"
                                      "input g 0 1 -2 3 0.1 5\n"
                                      "record g 1 out.wav\n"
                                      "probe g 1\n"
                                      "run 2\n"
                                      "delete g\n";
    Result r = sh(patchbay + " run --block 4 --sr 8000" + plugins + " " + dir + "/rec.pb");
    ASSERT_EQ(r.status, 0) << r.out;
    // The gain halves 1 -2 3 0.1 in the first block of 4; the last value, 5, is held for the
    // second block and gives 2.5.
    EXPECT_EQ(r.out, "g 1~ 0.5 -1 1.5 0.05\ng 1~ 2.5 2.5 2.5 2.5\n");
    SF_INFO info{};
    // The script names only out.wav, so finding it here shows that the name is taken relative to
    // the script's folder.
    SNDFILE *f = sf_open((dir + "/out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 8000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<float> got(16);
    EXPECT_EQ(sf_readf_float(f, got.data(), 16), 8);
    sf_close(f);
    got.resize(8);
    // Exact comparison works because halving these floats loses no bits.
    EXPECT_EQ(got, (std::vector<float>{0.5f, -1, 1.5f, 0.05f, 2.5f, 2.5f, 2.5f, 2.5f}));
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RunCli, StandardInputAndOptionErrors)
{
    Result r = sh("printf 'create a pbt_msg\\nsend a 3\\nrun 1\\nsend a 4\\n' | " + patchbay +
                  " run --time --sr 32000 --block 16" + plugins);
    EXPECT_EQ(r.status, 0);
    // The second send follows one block of 16 samples at 32000 Hz, hence 0.5 ms.
    EXPECT_EQ(r.out, "0 post: pbt_msg: loaded\n0 a 0 float 3\n0.5 a 0 float 4\n");
    r = sh("echo 'send x 1' | " + patchbay + " run -" + plugins + " 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "patchbay run: <stdin>:1: unknown label 'x'\n");
    // Status 2 is expected for a bad command line, 1 for a script that cannot be read.
    struct {
        const char *args;
        int status;
    } bad[] = {{"--block 0", 2}, {"--block x", 2}, {"--sr -5", 2}, {"--sr", 2},
               {"--bogus", 2},   {"a.pb b.pb", 2}, {"/no/such/script.pb", 1},
               {".", 1}};  // a folder is no script
    for (auto &k : bad) {
        r = sh(patchbay + " run " + k.args + " < /dev/null 2>/dev/null");
        EXPECT_EQ(r.status, k.status) << k.args;
    }
    // --check-memory fails a run that leaves a plug-in's block behind.
    r = sh("printf 'create a pbt_msg\\nsend a hoard 24\\n' | " + patchbay +
           " run --check-memory" + plugins + " 2>&1 >/dev/null");
    // The shell applies redirections from left to right, so r.out holds standard error alone.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("patchbay run: memory: leak: 24 bytes"), std::string::npos) << r.out;
    r = sh(patchbay + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("patchbay ", 0), 0u);
}

}  // namespace
