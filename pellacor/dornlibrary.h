#pragma once

#include <QtCore/QString>

#include "dornstreamsource.h"

// The two entry points of the DVR library. Both are null until bound.
struct OvDornLibrary
{
    DornCreateFunction create = nullptr;
    DornDestroyFunction destroy = nullptr;

    bool isBound() const { return create && destroy; }
};

// Loads kDornLibraryName from programDir first, then from the system's library
// path, and looks up its two functions. The library stays loaded for the rest
// of the process. On failure returns false and sets *errorText to the loader's
// text.
bool ovBindDornLibrary(const QString &programDir, OvDornLibrary *library, QString *errorText);

// The folder of the running executable; empty when it cannot be told.
QString ovProgramDirectory();
