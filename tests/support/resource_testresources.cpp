// Keeps the moc output of the shared test resources in the support library.
#include "resource_testresources.h"
