// Nothing lost and no false success: files written on a full disk leave the
// old file as it was and fail the command; standard output that cannot be
// written fails every command; SIGINT and SIGTERM finish the recordings and
// the output; error lines fail `patchbay run --strict`; unreadable inputs
// are named in a reader's words.
//
// The full disk is a small tmpfs mounted in a private mount namespace
// (unshare -m, as root), so that nothing stays mounted after the test.
#include "sound_files.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string patchbay = PB_BINARY_DIR "/bin/patchbay";
const std::string drumkit = PB_BINARY_DIR "/bin/pb-drumkit";
const std::string vamp_rdf = PB_BINARY_DIR "/bin/pb-vamp-rdf";

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

struct Result {
    int status = -1;
    std::string out, err;
};

class Reliability : public ::testing::Test {
  protected:
    static std::string dir;    // scratch folder of the suite
    static std::string sound;  // 1 s of clicks, 44.1 kHz mono

    static void SetUpTestSuite()
    {
        const char *base = std::getenv("PB_TEST_TMP");
        std::string root = base ? base : PB_BINARY_DIR "/test-tmp";
        std::system(("mkdir -p " + quote(root)).c_str());
        std::string tmpl = root + "/reliability-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        sound = dir + "/clicks.wav";
        std::vector<float> x(44100, 0.0f);
        for (int k = 1; k < 8; k++) x[std::size_t(k * 5000)] = 0.9f;
        ASSERT_TRUE(pbtest::write_float_wav(sound, 44100, 1, x));
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + quote(dir)).c_str()); }

    // Runs a shell command line with its output in files.
    static Result sh(const std::string &cmd)
    {
        static int counter = 0;
        std::string base = dir + "/sh" + std::to_string(counter++);
        int st = std::system(("(" + cmd + ") >" + base + ".out 2>" + base + ".err </dev/null").c_str());
        return {status_of(st), slurp(base + ".out"), slurp(base + ".err")};
    }
};

std::string Reliability::dir, Reliability::sound;

// The names in a folder, one per line, sorted ("" if there is none).
std::string dirname_listing(const std::string &folder)
{
    std::string cmd = "ls -A " + quote(folder) + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Each case writes FILE on a tmpfs that is full, over an old FILE: the
// command fails with a message naming the file and the reason, the old
// file is intact and no temporary file is left beside it.
TEST_F(Reliability, FullDiskKeepsTheOldFile)
{
    const std::string mnt = dir + "/mnt", kit = dir + "/kit.txt";
    std::system(("mkdir -p " + quote(mnt)).c_str());
    spit(kit, "10 20 30 40 50 60 70 80 90 100 110\n1 2 3 4 5 6 7 8 9 10 11\n");
    spit(dir + "/write.pb", "create d dudi~\nsend d read " + kit + "\nsend d write " + mnt +
                                "/target\n");
    spit(dir + "/record.pb", "create n nudge~ 0\ninput n 0 0.5 0.25\nrecord n 0 " + mnt +
                                 "/target\nrun 200\n");
    struct Case {
        const char *what;
        std::string command;   // writes MNT/target
        std::string names;     // in the output or the messages
        bool attacks = false;  // the attacks found are still printed
    } cases[] = {
        {"dudi~ write", patchbay + " run --strict " + dir + "/write.pb", "target: couldn't create"},
        {"record", patchbay + " run " + dir + "/record.pb", "target: No space left on device"},
        {"plot", patchbay + " onsets -q --plot " + mnt + "/target.svg " + sound,
         "target.svg: No space left on device"},
        {"save templates", patchbay + " onsets -q --learn 1 --save-templates " + mnt +
                               "/target " + sound,
         "--save-templates " + mnt + "/target: not written (No space left on device)", true},
        // The generators and the RDF writer.
        {"drum recording", drumkit + " " + mnt + "/target", "target: System error"},
        {"drum truth", drumkit + " --truth " + mnt + "/target " + dir + "/drums.wav",
         "target: No space left on device"},
        {"rdf", vamp_rdf + " " + mnt + "/target", "target: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = mnt + (std::string(c.what) == "plot" ? "/target.svg" : "/target");
        // Inside the namespace: the old file, a filler taking the rest of
        // the space, the command, then what is left copied out.
        std::string script =
            "mount -t tmpfs -o size=256k tmpfs " + quote(mnt) + " || exit 99\n"
            "printf 'old\\n' > " + quote(target) + "\n"
            "dd if=/dev/zero of=" + quote(mnt + "/fill") + " bs=4096 2>/dev/null\n" +
            c.command + "\necho $? > " + quote(dir + "/status") + "\n"
            "cat " + quote(target) + " > " + quote(dir + "/after") + "\n"
            "ls -A " + quote(mnt) + " > " + quote(dir + "/left") + "\n";
        spit(dir + "/full.sh", script);
        Result r = sh("unshare -m sh " + quote(dir + "/full.sh"));
        ASSERT_NE(r.status, 99) << "mounting a tmpfs needs root (unshare -m, mount -t tmpfs): "
                                << r.err;
        EXPECT_EQ(slurp(dir + "/status"), "1\n") << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.names), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
        if (c.attacks) {
            // The header and the 7 clicks (learning takes every onset the
            // second stage keeps).
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8) << r.out;
        }
        EXPECT_EQ(slurp(dir + "/after"), "old\n");
        std::string name = target.substr(target.rfind('/') + 1);
        EXPECT_EQ(slurp(dir + "/left"), "fill\n" + name + "\n");
    }
}

// Standard output that cannot be written is an error in every command.
TEST_F(Reliability, FullStandardOutputFails)
{
    ASSERT_EQ(access("/dev/full", W_OK), 0) << "no /dev/full";
    spit(dir + "/probe.pb", "create n nudge~ 0\ninput n 0 1\nprobe n 0\nrun 3\n");
    const std::string cases[] = {
        patchbay + " run " + dir + "/probe.pb",
        patchbay + " run --block 4 " + dir + "/probe.pb",  // a little output, lost at exit
        patchbay + " onsets " + sound,
        patchbay + " peaks " + sound,
    };
    for (const std::string &c : cases) {
        Result r = sh(c + " >/dev/full");
        EXPECT_EQ(r.status, 1) << c << "\n" << r.err;
        EXPECT_NE(r.err.find("standard output: No space left on device"), std::string::npos)
            << c << "\n" << r.err;
    }
}

// A signal ends a long run after the block in hand: the recording is a
// whole WAV file with every block written so far, the output ends with a
// whole line, and the status is 128 + the signal.
TEST_F(Reliability, SignalsFinishFilesAndOutput)
{
    const std::string wav = dir + "/long.wav", out = dir + "/long.out";
    spit(dir + "/long.pb", "create n nudge~ 0\ninput n 0 0.5\nrecord n 0 " + wav +
                               "\nprobe n 0\nrun 1000000000\n");
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::remove(wav.c_str());
        std::remove(out.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            execl(patchbay.c_str(), "patchbay", "run", "--block", "16", (dir + "/long.pb").c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        // Wait for some output (the handlers are in place by then), then signal.
        for (int i = 0; i < 200 && slurp(out).size() < 100000; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, sig);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_EQ(status_of(st), 128 + sig);
        std::string text = slurp(out);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        SF_INFO info{};
        SNDFILE *f = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        EXPECT_GT(info.frames, 0);
        EXPECT_EQ(info.frames % 16, 0);
        std::vector<float> v(std::size_t(info.frames));
        EXPECT_EQ(sf_readf_float(f, v.data(), info.frames), info.frames);
        EXPECT_EQ(v.back(), 0.5f);
        sf_close(f);
    }
}

// peaks too: the frames printed before the signal are whole lines.
TEST_F(Reliability, SignalStopsPeaksAfterAFrame)
{
    const std::string out = dir + "/peaks.out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        execl(patchbay.c_str(), "patchbay", "peaks", "--hop", "1", "--npoints", "1024",
              sound.c_str(), (char *)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500 && slurp(out).size() < 10000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(status_of(st), 130);
    std::string text = slurp(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

// An error line fails a strict run; a script from a terminal gets a hint.
TEST_F(Reliability, RunStatus)
{
    spit(dir + "/typo.pb", "create c choice\nsend c ad 1 2\n");
    Result r = sh(patchbay + " run " + dir + "/typo.pb");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "error: choice: no method for 'ad'\n");
    r = sh(patchbay + " run --strict " + dir + "/typo.pb");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error: choice: no method for 'ad'\n");
    EXPECT_NE(r.err.find("--strict"), std::string::npos) << r.err;
    // script(1) gives the command a terminal; its input ends at once.
    r = sh("timeout 20 script -qec " + quote(patchbay + " run") + " /dev/null");
    EXPECT_NE(r.out.find("reading a script from the terminal"), std::string::npos) << r.out;
}

// The 44 bytes of a WAV file header declaring a rate of sr Hz (mono,
// 16-bit) and no samples.
std::string empty_wav(std::uint32_t sr)
{
    std::string wav = "RIFF";
    auto le = [&](std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; k++) wav += char((v >> (8 * k)) & 0xff);
    };
    le(36, 4);
    wav += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(sr, 4), le(2 * sr, 4), le(2, 2), le(16, 2);
    wav += "data";
    le(0, 4);
    return wav;
}

// Inputs that are not sound files are named in a reader's words.
TEST_F(Reliability, UnreadableInputsInPlainWords)
{
    spit(dir + "/notes.txt", "not audio\n");
    spit(dir + "/100MHz.wav", empty_wav(100000000));
    spit(dir + "/empty.wav", "");
    spit(dir + "/read.pb", "create n nudge~ 0\ninput n 0 file " + dir + "/missing.wav\n");
    struct Case {
        std::string command, says;
    } cases[] = {
        {patchbay + " onsets " + dir + "/missing.wav", "missing.wav: no such file"},
        {patchbay + " onsets " + dir, "is a folder, not a sound file"},
        {patchbay + " onsets " + dir + "/notes.txt", "notes.txt: not a sound file, or in a format"},
        {patchbay + " onsets " + dir + "/empty.wav", "empty.wav: the file is empty"},
        {patchbay + " onsets " + dir + "/100MHz.wav", "100000000 Hz; at most 10000000 Hz"},
        {patchbay + " peaks " + dir + "/missing.wav", "missing.wav: no such file"},
        {patchbay + " peaks " + dir, "is a folder, not a sound file"},
        {patchbay + " run " + dir + "/read.pb", "missing.wav: no such file"},
    };
    for (const Case &c : cases) {
        Result r = sh(c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.command << "\n" << r.err;
        EXPECT_EQ(r.err.find("System error"), std::string::npos) << r.err;
    }
}

// A compressed stream on standard input (a pipe, which cannot seek) gives
// what the same file gives by name, in every command that reads sound.
TEST_F(Reliability, PipesOfEveryFormat)
{
    ASSERT_EQ(std::system("command -v sox >/dev/null"), 0)
        << "sox is missing: apt-get install sox libsox-fmt-mp3";
    for (const char *ext : {"wav", "flac", "ogg", "mp3"}) {
        SCOPED_TRACE(ext);
        const std::string file = dir + "/clicks." + ext;
        if (std::string(ext) != "wav") {
            ASSERT_EQ(std::system(("sox " + quote(sound) + " " + quote(file)).c_str()), 0)
                << "sox cannot write ." << ext << ": apt-get install libsox-fmt-mp3";
        }
        const std::string path = std::string(ext) == "wav" ? sound : file;
        for (const char *cmd : {"onsets --format labels", "peaks --npoints 4096"}) {
            Result named = sh(patchbay + " " + cmd + " " + quote(path));
            Result piped = sh("cat " + quote(path) + " | " + patchbay + " " + cmd + " -");
            ASSERT_EQ(named.status, 0) << cmd << ": " << named.err;
            EXPECT_EQ(piped.status, 0) << cmd << ": " << piped.err;
            EXPECT_EQ(piped.out, named.out) << cmd;
            if (std::string(cmd).rfind("onsets", 0) == 0) {
                EXPECT_EQ(std::count(named.out.begin(), named.out.end(), '\n'), 7) << named.out;
            }
        }
    }
}

// Label tracks of several files on one stream are told apart.
TEST_F(Reliability, LabelsOfSeveralFilesAreMarked)
{
    Result r = sh(patchbay + " onsets --format labels " + quote(sound) + " " + quote(sound));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "# " + sound + "\n";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(head, 1), r.out.size() / 2) << r.out;
}

// Inputs that used to cost minutes or hours finish at once: the delay
// calibration is bounded whatever the sample rate and window (a 44-byte
// file declaring 100 MHz took 35 s, and is now refused; -npts 16384 on a
// second took 17 s).
TEST_F(Reliability, CostlyInputsAreBounded)
{
    spit(dir + "/fast.wav", empty_wav(10000000));
    struct Case {
        std::string args, note;
    } cases[] = {
        {"--raw " + dir + "/fast.wav", ""},
        {"--raw --args '-npts 16384' " + sound, "as measured with a window of 4096 points"},
    };
    // Seconds, generous: a few tenths are needed (several seconds in the
    // unoptimised sanitizer build).
#ifdef PB_SANITIZED
    const std::string limit = "120";
#else
    const std::string limit = "15";
#endif
    for (const Case &c : cases) {
        Result r = sh("timeout " + limit + " " + patchbay + " onsets " + c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;  // 124: timed out
        EXPECT_NE(r.err.find(c.note), std::string::npos) << c.args << "\n" << r.err;
    }
}

// Makes n short recordings (a click at a different place in each) in
// folder, named f000.wav ..., and returns their paths.
std::vector<std::string> make_corpus(const std::string &folder, int n)
{
    std::system(("mkdir -p " + quote(folder)).c_str());
    std::vector<std::string> paths;
    for (int k = 0; k < n; k++) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%03d.wav", k);
        std::vector<float> x(8000, 0.0f);
        x[std::size_t(1000 + 13 * k)] = 0.9f;
        x[std::size_t(5000 + 11 * k)] = 0.5f;
        const bool written = pbtest::write_float_wav(folder + name, 16000, 1, x);
        EXPECT_TRUE(written);
        if (!written) break;
        paths.push_back(folder + name);
    }
    return paths;
}

// "NAME: contents" of every file in a folder, sorted by name.
std::string folder_contents(const std::string &folder)
{
    std::string listing = dirname_listing(folder);
    std::string all;
    std::istringstream names(listing);
    for (std::string n; std::getline(names, n);) all += n + ":\n" + slurp(folder + "/" + n);
    return all;
}

// An --output-dir run over 200 files stopped by a signal, then run again,
// ends with the results of one uninterrupted run, file for file.  The stop
// comes while the run waits on input 100, a named pipe that gets its data
// only in the second run.
TEST_F(Reliability, InterruptedOutputDirResumes)
{
    const std::string corpus = dir + "/corpus", whole = dir + "/whole", parts = dir + "/parts";
    std::vector<std::string> inputs = make_corpus(corpus, 200);
    ASSERT_EQ(inputs.size(), 200u);
    std::string list;
    for (auto &p : inputs) list += p + "\n";
    spit(dir + "/list.txt", list);
    Result r = sh(patchbay + " onsets -q --output-dir " + whole + " --files-from " + dir + "/list.txt");
    ASSERT_EQ(r.status, 0) << r.err;

    // Input 100 as a named pipe: the first run blocks there.
    const std::string held = dir + "/f100.held";
    ASSERT_EQ(std::rename(inputs[100].c_str(), held.c_str()), 0);
    ASSERT_EQ(mkfifo(inputs[100].c_str(), 0600), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stderr);
        execl(patchbay.c_str(), "patchbay", "onsets", "-q", "--output-dir", parts.c_str(),
              "--files-from", (dir + "/list.txt").c_str(), (char *)nullptr);
        _exit(127);
    }
    auto results = [&] {
        std::string names = dirname_listing(parts);
        return std::count(names.begin(), names.end(), '\n');
    };
    for (int i = 0; i < 1500 && results() < 100; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(status_of(st), 130);
    EXPECT_EQ(results(), 100);

    // Again, with the file in place: the other 100 are done.
    std::remove(inputs[100].c_str());
    ASSERT_EQ(std::rename(held.c_str(), inputs[100].c_str()), 0);
    r = sh(patchbay + " onsets --output-dir " + parts + " --files-from " + dir + "/list.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("100 of 200 inputs have their result"), std::string::npos) << r.err;
    EXPECT_EQ(folder_contents(parts), folder_contents(whole));
}

// The README's recipe for spreading a corpus over machines, run here with
// GNU parallel on this machine alone: the same results as one run.
TEST_F(Reliability, GnuParallelRecipe)
{
    ASSERT_EQ(std::system("command -v parallel >/dev/null"), 0)
        << "GNU parallel is missing: apt-get install parallel";
    const std::string corpus = dir + "/pcorpus", one = dir + "/pone", spread = dir + "/pspread";
    std::vector<std::string> inputs = make_corpus(corpus, 40);
    std::string list;
    for (auto &p : inputs) list += p + "\n";
    spit(dir + "/plist.txt", list);
    Result r = sh(patchbay + " onsets -q --format csv --output-dir " + one + " --files-from " +
                  dir + "/plist.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    r = sh("parallel --will-cite --pipe -N 7 -j 3 " + quote(patchbay) +
           " onsets -q --format csv --output-dir " + quote(spread) + " --files-from - < " +
           quote(dir + "/plist.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(folder_contents(spread), folder_contents(one));

    // Pieces starting at once on a folder not made yet all make it, or
    // find it made by another: none fails on the race.
    for (int round = 0; round < 5; round++) {
        std::string fresh = dir + "/race" + std::to_string(round), cmd;
        for (int k = 0; k < 8; k++)
            cmd += quote(patchbay) + " onsets -q --output-dir " + quote(fresh) + " " +
                   quote(inputs[std::size_t(k)]) + " || echo failed & ";
        r = sh(cmd + "wait");
        EXPECT_EQ(r.out, "") << r.err;
    }
}

}  // namespace
