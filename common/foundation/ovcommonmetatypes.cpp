/*
 * Registers foundation's shared value types with Qt's meta-type system under the text names by
 * which queued connections look them up, and keeps the null-terminated list of names still
 * waiting.
 */
#include "ovcommonmetatypes.h"

#include <QtCore/QMetaType>
#include <QtCore/QUuid>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>

#include "foundation/ovtimeperiod.h"

Q_DECLARE_METATYPE(QAuthenticator)

// The shared types still to be registered, in the registration order, once
// their subsystems provide them.
const char *const ovPendingCommonMetaTypes[] = {
    "Ov::TimePeriodContent", "OvUpdateInfoItem", "OvUpdateInfoItemList",
    "TypeSpecificParamMap", "OvMetaDataV1Ptr", nullptr};

void ovRegisterFoundationMetaTypes()
{
    qRegisterMetaType<QUuid>("QUuid");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    qRegisterMetaType<QAuthenticator>("QAuthenticator");
    qRegisterMetaType<Qt::ConnectionType>("Qt::ConnectionType");
    qRegisterMetaType<OvTimePeriodList>("OvTimePeriodList");
    qRegisterMetaType<OvStringBoolPairList>("OvStringBoolPairList");
    // The same type goes in under its spelled-out form too, since a signal may declare its
    // argument either way and the lookup goes by text.
    qRegisterMetaType<OvStringBoolPairList>("QList<QPair<QString,bool> >");
    qRegisterMetaType<OvStringVariantPairList>("OvStringVariantPairList");
    qRegisterMetaType<OvStringVariantPairList>("QList<QPair<QString,QVariant> >");
}
