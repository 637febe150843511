/*
 * Runs one media fuzz target, chosen at build time by OV_FUZZ_TARGET, under libFuzzer with Qt's
 * messages silenced.
 */
#include <cstddef>
#include <cstdint>

#include <QtCore/QtGlobal>

#include "media_fuzztargets.h"

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Parser warnings would drown the fuzzer's own output.
    qInstallMessageHandler(&dropMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static, so the lookup by name runs once and not for each input.
    static const mediafuzz::Target target = mediafuzz::targetByName(QStringLiteral(OV_FUZZ_TARGET));
    return target(data, size);
}
