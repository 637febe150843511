#pragma once

// A TCP port that was free on every IPv4 address a moment ago, for a
// listener the test starts later (often in a child process). It lies below
// the system's range of automatic ports, which the other tests' listeners
// and outgoing connections draw from meanwhile; 0 when none was found.
int testFreePort();
