// Running the built command-line programs from the tests: a command line
// quoted for the shell, its exit status and what it wrote.
#ifndef TESTS_CLI_CLI_RUN_HPP
#define TESTS_CLI_CLI_RUN_HPP

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pbtest {

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Result {
    int status = -1;       // exit status, -1 if the program did not exit
    std::string out, err;  // standard output and standard error
};

// Runs args (program first) with standard input from stdin_path, keeping
// its output in numbered files of dir.
inline Result run_command(const std::string &dir, const std::vector<std::string> &args,
                          const std::string &stdin_path = "/dev/null")
{
    static int counter = 0;
    std::string base = dir + "/run" + std::to_string(counter++);
    std::string cmd;
    for (auto &a : args) cmd += quote(a) + " ";
    cmd += " >" + base + ".out 2>" + base + ".err <" + quote(stdin_path);
    int st = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
}

}  // namespace pbtest

#endif
