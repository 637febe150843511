#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include "resource/ovid.h"

// One item of a layout: which resource it shows, by id and by unique id.
class OvLayoutItemData
{
public:
    QUuid uuid;
    struct
    {
        OvId id;
        QString path; // the resource's unique id
    } resource;
};

Q_DECLARE_METATYPE(OvLayoutItemData)
