#pragma once

// Installs the machine's own ARP lookup and ping (getMacByIP, OvPing) as the
// OvHostProbe that network resources ask in their conflict check. A program
// calls it once during start-up, before its worker threads run.
void ovInstallHostProbe();
