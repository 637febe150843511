#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>

typedef QList<QPair<QString, bool>> OvStringBoolPairList;
typedef QList<QPair<QString, QVariant>> OvStringVariantPairList;

// Registers the shared types that travel through queued signals and QVariant,
// once per process; later calls return at once: foundation's own types, then
// those of every layer above it in ascending order (network 2 ... business
// 9), each from its own folder (ovRegister<Layer>MetaTypes). Main thread
// only, before worker threads start.
//
// It names every layer's registration, so it is defined in the highest layer
// (discovery/ovallmetatypes.cpp, to move up when a higher layer arrives).
void ovRegisterCommonMetaTypes();

// Foundation's own share of ovRegisterCommonMetaTypes.
void ovRegisterFoundationMetaTypes();

// Names of the shared types whose registration waits for their subsystem's
// code: null-terminated, in registration order.
extern const char *const ovPendingCommonMetaTypes[];
