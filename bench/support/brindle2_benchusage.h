#pragma once

// The usage table of the brindle2 benchmarks filled with other processes'
// records, and the p50/p99 report of timed calls.

#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "usage/usagefiles.h"
#include "usage/usagetable.h"

namespace benchusage {

// Fills the usage region of key with `count` records of other processes,
// live for the whole run, of about 1/372 of a 4K stream each.
inline void plantRecords(const QString &key, int count)
{
    constexpr qint64 kFarFutureMs = qint64(10) * 365 * 24 * 3600 * 1000;
    QFile region(usageFilePath(key + QLatin1String("_shared")));
    if (!region.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return;
    UsageTable table;
    table.lastId = 10 + count;
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + kFarFutureMs;
    for (int i = 0; i < count; ++i) {
        UsageRecord r;
        r.id = 10 + i;
        r.timestamp = future;
        r.framePictureSize = 8294400 / UsageTable::kMaxRecords;
        r.fps = 0.01;
        r.pixelsPerSecond = 1000;
        r.videoMemoryUsage = 1000;
        r.decoderCount = 1;
        table.records.append(r);
    }
    QByteArray bytes(UsageTable::kRegionSize, '\0');
    if (writeUsageTable(table, reinterpret_cast<uchar *>(bytes.data()), bytes.size()))
        region.write(bytes);
}

// The figures of the run by name, for the summary main prints.
inline QMap<QString, double> &results()
{
    static QMap<QString, double> map;
    return map;
}

// Sorts the microsecond timings and reports p50 and p99 as counters and as
// results "<name> p50" and "<name> p99".
inline void reportPercentiles(benchmark::State &state, std::vector<double> &us, const QString &name)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    const double p50 = us[us.size() / 2];
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    results()[name + QStringLiteral(" p50")] = p50;
    results()[name + QStringLiteral(" p99")] = p99;
}

} // namespace benchusage
