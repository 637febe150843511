/*
 * Times round trips of event and action parameters, the weekly schedule test and the rendering of
 * a motion mail under Google Benchmark. Builder functions make the inputs before the timed loops
 * start, and the two benchmarks of a pair draw on the same builder, so a change to a builder
 * shifts both figures and keeps them comparable. Each loop hands something from its result to
 * DoNotOptimize, so that the compiler can't drop the work. The BENCHMARK lines register the
 * functions, and the main at the end runs them.
 */
#include <benchmark/benchmark.h>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QVariantHash>

#include <kainjow/mustache.hpp>

#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"
#include "business/ovbusinesseventrule.h"
#include "business/ovbusinessresources.h"
#include "business/ovbusinessstringshelper.h"

// Our packed forms and schedule test, each beside what one would use instead
// (Qt's JSON of the same map, a bare bit test); the mail beside kainjow
// rendering the same templates from data built in advance.

namespace {

OvBusinessEventParameters sampleEvent()
{
    OvBusinessEventParameters p;
    p.setEventType(OvBusiness::ET_NetworkIssue);
    // Below 2^53 (about 9.007e15), so a JSON number held as a double would still keep every digit.
    p.setEventTimestamp(Q_INT64_C(1700000000123456));
    p.setEventResourceId(OvId(1234));
    p.setReasonCode(OvBusiness::ER_NetworkRtpPacketLoss);
    p.setReasonText(QStringLiteral("100;107"));
    p.setSource(QStringLiteral("10.0.0.9"));
    return p;
}

OvBusinessActionParameters sampleAction()
{
    OvBusinessActionParameters p;
    p.setEmailAddress(QStringLiteral("a@example.com;b@example.com"));
    p.setFps(25);
    p.setQuality(2);
    p.setDuration(30);
    p.setRelayOutputId(QStringLiteral("out1"));
    return p;
}

void BM_EventParamsPackUnpack(benchmark::State &state)
{
    const OvBusinessEventParameters params = sampleEvent();
    for (auto _: state) {
        // One iteration, counted as one item, is a full pack and unpack; the source object is
        // built once, outside the timing.
        const OvBusinessEventParameters back = OvBusinessEventParameters::unpack(params.pack());
        benchmark::DoNotOptimize(back.getEventTimestamp());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventParamsPackUnpack);

void BM_EventParamsQtJsonRoundTrip(benchmark::State &state)
{
    const OvBusinessEventParameters params = sampleEvent();
    for (auto _: state) {
        // The timed work covers the conversion to a variant map and the compact text; the next
        // statement times the parse and the way back through the map.
        const QByteArray json = QJsonDocument::fromVariant(params.toBusinessParams()).toJson(QJsonDocument::Compact);
        const OvBusinessEventParameters back =
            OvBusinessEventParameters::fromBusinessParams(QJsonDocument::fromJson(json).toVariant().toMap());
        benchmark::DoNotOptimize(back.getEventTimestamp());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventParamsQtJsonRoundTrip);

void BM_ActionParamsPackUnpack(benchmark::State &state)
{
    const OvBusinessActionParameters params = sampleAction();
    for (auto _: state) {
        const OvBusinessActionParameters back = OvBusinessActionParameters::unpack(params.pack());
        benchmark::DoNotOptimize(back.getFps());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActionParamsPackUnpack);

void BM_ActionParamsQtJsonRoundTrip(benchmark::State &state)
{
    const OvBusinessActionParameters params = sampleAction();
    for (auto _: state) {
        const QByteArray json = QJsonDocument::fromVariant(params.toBusinessParams()).toJson(QJsonDocument::Compact);
        const OvBusinessActionParameters back =
            OvBusinessActionParameters::fromBusinessParams(QJsonDocument::fromJson(json).toVariant().toMap());
        benchmark::DoNotOptimize(back.getFps());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActionParamsQtJsonRoundTrip);

// A working-week schedule: Monday to Friday, 08:00 to 17:59.
QString officeHours()
{
    // One bit per hour of the week: 7 x 24 = 168 bits, or 21 bytes, all clear at first.
    QByteArray mask(21, '\0');
    for (int day = 0; day < 5; ++day) {
        for (int hour = 8; hour < 18; ++hour) {
            const int h = day * 24 + hour;
            // The highest bit of a byte is its earliest hour. Monday 08:00 gives h = 8, so byte 1
            // gets 0x80; Friday 17:00 gives h = 4 x 24 + 17 = 113, so byte 14 gets 0x40.
            mask[h / 8] = char(quint8(mask[h / 8]) | (0x80 >> (h % 8)));
        }
    }
    // 21 bytes become 42 hex digits, the text form that setSchedule is given.
    return QString::fromLatin1(mask.toHex());
}

// Steps of 611 s (10 min 11 s) drift through the hour, and 1024 of them span about 7.2 days, so
// the samples reach every hour of the week, both inside and outside the schedule.
QVector<QDateTime> sampleTimes()
{
    QVector<QDateTime> times;
    // 1 January 2024 is a Monday, and with no time spec given the QDateTime is in local time.
    const QDateTime start(QDate(2024, 1, 1), QTime(0, 0));
    for (int i = 0; i < 1024; ++i)
        times << start.addSecs(qint64(i) * 611);
    return times;
}

void BM_ScheduleMatch(benchmark::State &state)
{
    OvBusinessEventRule rule;
    rule.setSchedule(officeHours());
    const QVector<QDateTime> times = sampleTimes();
    int i = 0;
    for (auto _: state) {
        benchmark::DoNotOptimize(rule.isScheduleMatchTime(times[i]));
        // Wraps 1023 back to 0 without a division; this works because sampleTimes returns 1024
        // entries, a power of two. Another count needs another mask.
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScheduleMatch);

// The same test on an hour index computed in advance: the floor under the
// date and time reading.
void BM_ScheduleBareBitTest(benchmark::State &state)
{
    const QByteArray mask = QByteArray::fromHex(officeHours().toLatin1());
    QVector<int> hours;
    // Qt numbers the days from Monday = 1 to Sunday = 7, so the subtraction gives the day index
    // officeHours uses, and the results run from 0 to 167.
    for (const QDateTime &t: sampleTimes())
        hours << (t.date().dayOfWeek() - 1) * 24 + t.time().hour();
    int i = 0;
    for (auto _: state) {
        const int h = hours[i];
        // Mirrors the bit order of officeHours: for h = 113 it takes byte 14 and shifts by 7 - 1 =
        // 6, bringing 0x40 down to bit 0.
        benchmark::DoNotOptimize((quint8(mask[h / 8]) >> (7 - h % 8)) & 1);
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScheduleBareBitTest);

constexpr int kEntries = 100;

// Builds the data for a mail with kEntries aggregated events. Read as microseconds, the timestamps
// lie 61 s apart, so each entry falls in a different minute, and the counts cycle through 1, 2, 3.
QVariantHash motionMailContext()
{
    QVariantList aggregated;
    for (int i = 0; i < kEntries; ++i) {
        OvBusinessEventParameters p;
        p.setEventType(OvBusiness::ET_CameraMotion);
        p.setEventTimestamp(Q_INT64_C(1700000000000000) + qint64(i) * 61000000);
        aggregated << OvBusinessStringsHelper::eventDetailsContext(p, 1 + i % 3);
    }
    QVariantHash context;
    context.insert(QStringLiteral("productName"), QStringLiteral("Orlenta"));
    context.insert(QStringLiteral("event"), QStringLiteral("Motion on Camera"));
    // The angle brackets are characters that mustache's double braces escape in HTML.
    context.insert(QStringLiteral("source"), QStringLiteral("Entrance <east>"));
    context.insert(QStringLiteral("urlext"), QStringLiteral("https://198.51.100.7:7443/web/camera?physical_id=AA&pos=1"));
    context.insert(QStringLiteral("urlint"), QStringLiteral("https://10.0.0.5:7443/web/camera?physical_id=AA&pos=1"));
    context.insert(QStringLiteral("aggregated"), aggregated);
    context.insert(QStringLiteral("typeCameraMotion"), QStringLiteral("true"));
    context.insert(QStringLiteral("productLogoFilename"), QStringLiteral("cid:productLogo.png"));
    context.insert(QStringLiteral("eventLogoFilename"), QStringLiteral("cid:camera.png"));
    context.insert(QStringLiteral("companyUrl"), QStringLiteral("https://support.example.com/"));
    context.insert(QStringLiteral("supportEmail"), QStringLiteral("help@example.com"));
    context.insert(QStringLiteral("systemName"), QStringLiteral("Main site"));
    return context;
}

void BM_MotionMailRender(benchmark::State &state)
{
    const QVariantHash context = motionMailContext();
    size_t bytes = 0;
    for (auto _: state) {
        const QString html = OvBusinessStringsHelper::renderTemplateFromFile(
            QStringLiteral(":/email_templates"), QStringLiteral("container.mustache"), context);
        bytes += size_t(html.size());
        benchmark::DoNotOptimize(html.constData());
    }
    state.SetItemsProcessed(state.iterations());
    // Average length per mail in UTF-16 units; the kainjow benchmark counts the bytes of a
    // std::string, so the two counters compare directly only for ASCII text.
    state.counters["chars"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_MotionMailRender)->Unit(benchmark::kMicrosecond);

std::string templateText(const char *name)
{
    QFile file(QStringLiteral(":/email_templates/") + QLatin1String(name) + QStringLiteral(".mustache"));
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

// Converts recursively: lists and hashes keep their structure, and any other type becomes text
// through QVariant::toString, so a number 3 turns into "3". A QVariantMap isn't treated as a hash;
// it would end up as an empty string.
kainjow::mustache::data toKainjow(const QVariant &value)
{
    if (value.userType() == QMetaType::QVariantList) {
        kainjow::mustache::list list;
        for (const QVariant &item: value.toList())
            list.push_back(toKainjow(item));
        return list;
    }
    if (value.userType() == QMetaType::QVariantHash) {
        // A default-constructed data is already an object, so set works at once and an empty hash
        // stays an object.
        kainjow::mustache::data object;
        const QVariantHash hash = value.toHash();
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
            object.set(it.key().toStdString(), toKainjow(it.value()));
        return object;
    }
    return value.toString().toStdString();
}

void BM_MotionMailBareKainjow(benchmark::State &state)
{
    // Comes before the templateText calls, because they open ":/" paths, which Qt finds only once
    // the resources are registered.
    ovInitBusinessResources();
    kainjow::mustache::data data = toKainjow(motionMailContext());
    // Each name serves twice, as the file name of the template and as the key under which a
    // partial tag looks it up, so the two must stay equal.
    for (const char *name: {"style_css", "camera_motion", "camera_disconnect", "storage_failure", "network_issue",
                            "camera_ip_conflict", "camera_input", "mediaserver_failure", "mediaserver_conflict"}) {
        const std::string text = templateText(name);
        // The lambda holds its own copy of text, since it is called during render, after this
        // loop's variable is gone.
        data.set(name, kainjow::mustache::partial([text] { return text; }));
    }
    const std::string container = templateText("container");
    size_t bytes = 0;
    // The container is parsed once here, outside the timing; kainjow parses the text of a partial
    // when render reaches it, so that cost is inside.
    kainjow::mustache::mustache tmpl(container);
    for (auto _: state) {
        const std::string html = tmpl.render(data);
        bytes += html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["chars"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_MotionMailBareKainjow)->Unit(benchmark::kMicrosecond);

} // namespace

// The generated main creates no QCoreApplication, so what is measured here has to work without
// one.
BENCHMARK_MAIN();
