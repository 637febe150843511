#include "ovcommonmetatypes.h"

#include <QtCore/QMetaType>
#include <QtCore/QUuid>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>

#include <algorithm>
#include <vector>

#include "foundation/ovprocessinstance.h"
#include "foundation/ovtimeperiod.h"

Q_DECLARE_METATYPE(QAuthenticator)

// The shared types still to be registered, in the registration order, once
// their subsystems provide them.
const char *const ovPendingCommonMetaTypes[] = {
    "OvConnectInfoPtr", "OvBusiness::EventReason",
    "OvReplyHeaderList", "OvHTTPRawResponse", "OvMessage", "OvCamerasFoundInfoList", "OvStatisticsData",
    "Ov::TimePeriodContent", "OvUpdateInfoItem", "OvUpdateInfoItemList",
    "TypeSpecificParamMap", "OvAbstractBusinessActionPtr", "OvAbstractBusinessActionList",
    "OvBusinessActionDataListPtr", "OvAbstractBusinessEventPtr", "OvMetaDataV1Ptr", "OvBusinessEventRulePtr",
    "OvBusinessEventRuleList", "OvStorageSpaceReply", "OvStorageStatusReply", "OvStatisticsReply",
    "OvTimeReply", "OvCameraDiagnosticsReply", nullptr};

namespace {

struct Registrar
{
    int layer;
    void (*registerTypes)();
};

// Built on first use: registrars of other units add to it during their own
// start-up initialisation, in an order the linker chooses.
OvProcessInstance<std::vector<Registrar>> s_registrars;

std::vector<Registrar> &registrars()
{
    return *s_registrars.get();
}

bool g_registered = false;

} // namespace

OvMetaTypeRegistrar::OvMetaTypeRegistrar(int layer, void (*registerTypes)())
{
    registrars().push_back(Registrar{layer, registerTypes});
}

void ovRegisterFoundationMetaTypes()
{
    qRegisterMetaType<QUuid>("QUuid");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    qRegisterMetaType<QAuthenticator>("QAuthenticator");
    qRegisterMetaType<Qt::ConnectionType>("Qt::ConnectionType");
    qRegisterMetaType<OvTimePeriodList>("OvTimePeriodList");
    qRegisterMetaType<OvStringBoolPairList>("OvStringBoolPairList");
    qRegisterMetaType<OvStringBoolPairList>("QList<QPair<QString,bool> >");
    qRegisterMetaType<OvStringVariantPairList>("OvStringVariantPairList");
    qRegisterMetaType<OvStringVariantPairList>("QList<QPair<QString,QVariant> >");
}

void ovRegisterCommonMetaTypes()
{
    if (g_registered)
        return;

    ovRegisterFoundationMetaTypes();
    std::vector<Registrar> ordered = registrars();
    std::stable_sort(ordered.begin(), ordered.end(),
        [](const Registrar &a, const Registrar &b) { return a.layer < b.layer; });
    for (const Registrar &registrar: ordered)
        registrar.registerTypes();

    g_registered = true;
}
