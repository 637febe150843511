#pragma once

// Sends FFmpeg's messages to the process's log (OvLog) instead of stderr.
// FFmpeg's levels map to the log's: panic, fatal and error to ERROR, warning
// to WARNING, info to INFO, verbose to DEBUG, debug and trace to DEBUG2. Each
// line goes through the log's escaping. A line that repeats the one before
// it is written once and its repeats are told in one note when another line
// comes or the window ends. A window of kFfmpegLogWindowMs opens with the
// first message after the last one ended and writes at most
// kFfmpegLinesPerWindow lines, notes included; the rest (and the repeats of a
// line left out) are counted only, and the count is written in one line when
// the window ends, as every count of the log's limited lines
// (foundation/ovlogcounts.h): when its time is over, or when the module is
// unloaded or the program ends.
//
// The first call installs the callback, later calls do nothing; any thread.
// The callback is process-wide: a module that installed it puts FFmpeg's
// own one back when it is unloaded.
void ovRouteFfmpegLog();

constexpr int kFfmpegLinesPerWindow = 20;
constexpr int kFfmpegLogWindowMs = 10000;

// Forgets the repeated line, the window and the counts, so that the next
// message opens a new window.
void ovResetFfmpegLogLimitsForTest();
// Moves the clock of the windows, which is that of every limited line of the
// process, on by ms; a window that ends meanwhile is told before this returns.
void ovAdvanceFfmpegLogClockForTest(int ms);
