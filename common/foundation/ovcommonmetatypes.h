#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>

typedef QList<QPair<QString, bool>> OvStringBoolPairList;
typedef QList<QPair<QString, QVariant>> OvStringVariantPairList;

// Registers the shared types that travel through queued signals and QVariant,
// once per process; later calls return at once: foundation's own types, then
// those of every subsystem above it, in ascending layer order. Main thread
// only, before worker threads start.
void ovRegisterCommonMetaTypes();

// Foundation's own share of ovRegisterCommonMetaTypes.
void ovRegisterFoundationMetaTypes();

// How a subsystem above foundation adds its share: the start-up unit of its
// folder (ov<folder>startup.cpp, which the build links whole into every
// program, so that no linker drops it) defines one registrar at namespace
// scope with the subsystem's layer number (network 2 ... business 9) and its
// registration function. Registrars are built during start-up
// initialisation, before main(), and only record the function.
class OvMetaTypeRegistrar
{
public:
    OvMetaTypeRegistrar(int layer, void (*registerTypes)());
};

// Names of the shared types whose registration waits for their subsystem's
// code: null-terminated, in registration order.
extern const char *const ovPendingCommonMetaTypes[];
