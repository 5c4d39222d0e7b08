#include "interrupt.hpp"

#include <csignal>

namespace pbcli {

namespace {

volatile std::sig_atomic_t caught = 0;

// A second signal while the first is being handled ends the process at once.
extern "C" void on_signal(int sig)
{
    if (caught) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    caught = sig;
}

}  // namespace

void catch_interrupts()
{
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int interrupted() { return caught; }

int interrupted_status() { return 128 + caught; }

}  // namespace pbcli
