// The subcommands of the patchbay command-line host.  Each takes the
// arguments after its name (argv[0] is the subcommand's name) and returns the
// process exit status.
#ifndef PATCHBAY_COMMANDS_HPP
#define PATCHBAY_COMMANDS_HPP

namespace pbcli {
int cmd_run(int argc, char **argv);     // run a message script
int cmd_onsets(int argc, char **argv);  // attacks of audio files
int cmd_peaks(int argc, char **argv);   // sinusoidal peaks of an audio file
int cmd_score(int argc, char **argv);   // detections scored against reference onsets
int cmd_tune(int argc, char **argv);    // onset settings searched on labelled files
int cmd_listen(int argc, char **argv);  // live attacks to MIDI on a JACK server
}  // namespace pbcli

#endif
