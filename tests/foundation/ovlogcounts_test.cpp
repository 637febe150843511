#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/ovlogconsole.h"
#include "foundation/ovlogcounts.h"
#include "foundation/ovloglimiter.h"
#include "support/testlogfile.h"

namespace {

// A holder that never goes (as FFmpeg's limiter), counting after the writer
// of counts has ended.
OvLogLimiter *s_lateLimiter = nullptr;

void logLateLines()
{
    s_lateLimiter->log(QStringLiteral("Late line"), OV_LOG_WARNING);
    s_lateLimiter->log(QStringLiteral("Late line"), OV_LOG_WARNING);
}

// The end of the process, in a process of its own: what is held then is
// written, and so is a count that comes later still (from an exit handler,
// or a thread that still runs), whose holder never goes.
TEST(OvLogCountsDeathTest, NoCountIsDroppedAtTheEndOfTheProcess)
{
    // A fresh process, which makes the writer of counts itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Made first, so gone last: the log lives to the end.
            static TestLogFile logFile;
            ovCopyLogToStandardError(true);
            s_lateLimiter = new OvLogLimiter(QStringLiteral("late"), 1, 60000);
            // Registered before the writer is made, so run after it ended.
            std::atexit(logLateLines);
            static OvLogLimiter early(QStringLiteral("early"), 1, 60000);
            early.log(QStringLiteral("Early line"), OV_LOG_WARNING);
            early.log(QStringLiteral("Early line"), OV_LOG_WARNING);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Left out 1 more line\\(s\\) of the kind \"early\".*\n.*Late line.*\n"
        ".*Left out 1 more line\\(s\\) of the kind \"late\"");
}

} // namespace
