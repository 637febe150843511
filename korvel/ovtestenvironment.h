#pragma once

#include <QtCore/QtGlobal>

// The tests shorten korvel's time-outs and limits through the environment.
// Returns the variable's value when it is a number from minimum to maximum,
// and fallback otherwise (unset, not a number, out of bounds).
inline int ovTestSettingFromEnvironment(const char *name, int minimum, int maximum, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= minimum && value <= maximum ? value : fallback;
}
