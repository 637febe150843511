#pragma once

// A stop asked for from outside (SIGTERM). The signal handler only marks the
// request and makes a descriptor readable; the command thread acts on it, as
// on a Close command.

// Installs the handler of SIGTERM; the main thread calls it at start. False
// when the descriptor or the handler could not be made; SIGTERM then ends
// the process as by default.
bool ovInstallStopOnTerminate();

// True once SIGTERM has come. Any thread.
bool ovStopRequested();

// A descriptor that turns readable, and stays so, once SIGTERM has come; -1
// while the handler is not installed. Any thread; never read from it.
int ovStopDescriptor();
