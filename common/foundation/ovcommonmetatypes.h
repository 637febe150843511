#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>

typedef QList<QPair<QString, bool>> OvStringBoolPairList;
typedef QList<QPair<QString, QVariant>> OvStringVariantPairList;

// Registers the shared types that travel through queued signals and QVariant,
// once per process; later calls return at once. Main thread only, before
// worker threads start.
void ovRegisterCommonMetaTypes();

// Names of the shared types whose registration waits for their subsystem's
// code: null-terminated, in registration order.
extern const char *const ovPendingCommonMetaTypes[];
