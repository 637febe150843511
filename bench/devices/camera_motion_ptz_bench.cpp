/*
 * Times reading and writing motion regions as text, and evaluating a PTZ axis function. One
 * painted region feeds both text benchmarks: parsing reads four copies joined by colons, and
 * serializing first parses the text back into a region. The axis benchmark sweeps a mapper built
 * over a parabola of 2, 16 or 256 points. Inputs are prepared before the timed loops.
 */
#include <benchmark/benchmark.h>

#include "api/serializer/ovmotionregiontext.h"
#include "devices/ovptzspacemapper.h"

namespace {

// A busy region: a checkerboard of mask and level cells over a quarter of the
// grid, as an operator might paint it.
QString busyRegionText()
{
    OvMotionRegion region;
    for (int y = 0; y < 16; y += 2) {
        // Cell (0, 0) gets level 0, and cell (2, 0) gets 1 + 2 = 3.
        for (int x = 0; x < 22; x += 2)
            region.addRect((x + y) % 4 == 0 ? 0 : 1 + (x % 9), QRect(x, y, 2, 2));
    }
    return serializeMotionRegion(region);
}

void BM_ParseMotionRegionList(benchmark::State &state)
{
    const QString one = busyRegionText();
    const QString text = QStringList{one, one, one, one}.join(QLatin1Char(':'));
    for (auto _: state) {
        QList<OvMotionRegion> regions = parseMotionRegionList(text);
        benchmark::DoNotOptimize(regions);
    }
    state.SetItemsProcessed(state.iterations() * 4);
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseMotionRegionList);

void BM_SerializeMotionRegion(benchmark::State &state)
{
    OvMotionRegion region;
    parseMotionRegion(region, busyRegionText());
    for (auto _: state) {
        QString text = serializeMotionRegion(region);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeMotionRegion);

void BM_PtzValueAt(benchmark::State &state)
{
    QVector<OvPtzPoint> points;
    for (int i = 0; i < state.range(0); ++i)
        points.append(OvPtzPoint(i, i * i * 0.5));
    const OvAxisMapper axis(points, Ov::PeriodicExtrapolation);
    const OvLinearInterpolator &f = axis.logicalToPhysical();
    double x = -3.25;
    for (auto _: state) {
        benchmark::DoNotOptimize(f.valueAt(x));
        x += 0.37;
        // The sweep starts below the first point and runs to three times the point count, so
        // extrapolation on both sides is timed too.
        if (x > 3 * state.range(0))
            x = -3.25;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PtzValueAt)->Arg(2)->Arg(16)->Arg(256);

} // namespace
BENCHMARK_MAIN();
