/*
 * Runs the bridge and makes its return value the exit status.
 */
#include "dvrproxy.h"

int main(int argc, char **argv)
{
    return dvrProxyMain(argc, argv);
}
