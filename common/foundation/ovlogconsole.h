#pragma once

// The log on a console: for a program that runs in the foreground (or under a
// service manager that keeps its standard error stream).

// Every line the process-wide log writes from now on also goes to the
// standard error stream, as it stands in the file (time, thread, level,
// text), so the console shows the log at its level.
void ovCopyLogToStandardError(bool on);

// Installs the Qt message hook of ovInstallLogMessageHandler, but without
// passing the messages on to the handler installed before it (Qt's own
// prints every message on the standard error stream, whatever its level):
// they reach the log, and through it the console, at the log's level. The
// hook passes Qt's own messages (those that name no source file) through an
// OvLogLimiter, as the lines peers cause go.
void ovInstallLogOnlyMessageHandler();
