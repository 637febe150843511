#pragma once

#include <QtCore/QHash>
#include <QtCore/QMetaType>
#include <QtCore/QRectF>
#include <QtCore/QUuid>
#include <QtCore/QVariant>

#include "devices/dewarpingparams.h"
#include "resource/ovcontrastparams.h"
#include "resource/ovid.h"

// One item of a layout: the resource it shows and where and how it shows it.
struct OvLayoutItemData
{
    OvId resourceId;
    QString resourcePath;
    QUuid uuid;
    int flags = 0;
    QRectF geometry;
    QUuid zoomTargetUuid;
    QRectF zoomRect;
    double rotation = 0.0;
    OvContrastParams contrastParams;
    DewarpingParams dewarpingParams;
    QHash<int, QVariant> roleData;
};

// Items are equal when identity, flags, zoom target, geometry, zoom rectangle,
// rotation (fuzzy), image correction (fuzzy floats) and dewarping match and
// they show the same resource: equal paths with equal ids or one id 0, or
// equal ids with equal paths or one path empty. Role data takes no part.
bool operator==(const OvLayoutItemData &a, const OvLayoutItemData &b);
inline bool operator!=(const OvLayoutItemData &a, const OvLayoutItemData &b) { return !(a == b); }

typedef QList<OvLayoutItemData> OvLayoutItemDataList;
typedef QHash<QUuid, OvLayoutItemData> OvLayoutItemDataMap;

Q_DECLARE_METATYPE(OvLayoutItemData)
