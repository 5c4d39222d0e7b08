// SIGINT and SIGTERM as a request to stop: the commands finish the block in
// hand, finalise the files they write, flush their output and exit with
// 128 + the signal's number (130, 143), as a shell expects.
#ifndef PATCHBAY_INTERRUPT_HPP
#define PATCHBAY_INTERRUPT_HPP

namespace pbcli {

// Installs the handlers (once; later calls do nothing).  System calls are
// not restarted, so a read from a terminal or a pipe returns at once.
void catch_interrupts();
// The signal caught since, or 0.
int interrupted();
// The exit status for the signal caught: 128 + its number.
int interrupted_status();

}  // namespace pbcli

#endif
