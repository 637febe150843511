#pragma once

#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QObject>

#include "resource/resource_fwd.h"

// Where cameras reach the rest of the system: the business event connector
// that receives input-port signals, and the central-server connection
// through which a camera is saved. Programs install both at start-up; until
// then cameras are not connected and saves fail.

// The receiver of cameraInput: an object with the slot
// at_cameraInput(OvResourcePtr,QString,bool,qint64). Cameras created while
// none is installed are never connected. Not owned.
QObject *ovBusinessEventConnector();
void ovSetBusinessEventConnector(QObject *connector);

// Saving a camera on the central server.
class OvCameraSaveConnection
{
public:
    virtual ~OvCameraSaveConnection() = default;
    // POSTs the camera; the reply (status, resources, handle) goes queued to
    // the receiver's slot, a SLOT() text taking (int, OvResourceList, int).
    // Returns the request handle.
    virtual int saveAsync(const OvResourcePtr &camera, QObject *receiver, const char *slot) = 0;
    // 0 on success.
    virtual int saveSync(const OvResourcePtr &camera) = 0;
    virtual QByteArray lastErrorText() const = 0;
};

// Makes a connection to the default central server; null when none is
// installed.
std::shared_ptr<OvCameraSaveConnection> ovCreateCameraSaveConnection();
void ovSetCameraSaveConnectionFactory(std::shared_ptr<OvCameraSaveConnection> (*factory)());
