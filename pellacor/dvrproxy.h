#pragma once

// The bridge program: connects to the media server on 127.0.0.1 at the port of
// argv[1], sends the connection id argv[2] and serves the media server's
// commands until Close, end of file or an error. Returns the exit code: 0
// after the command loop, -1 on bad arguments, a missing DVR library or no
// connection to the media server.
int dvrProxyMain(int argc, char **argv);
