#include <QtCore/QByteArray>

#include <time.h>

// Event texts show local time; the tests read them in UTC.
namespace {

const bool g_utc = [] {
    qputenv("TZ", QByteArray("UTC"));
    tzset();
    return true;
}();

} // namespace
