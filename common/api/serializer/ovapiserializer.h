#pragma once

#include <exception>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QRegion>

#include "api/proto/ovkvpair.h"
#include "api/serializer/ovbusinessactiondata.h"
#include "devices/ovcamerahistory.h"
#include "devices/ovlayoutresource.h"
#include "devices/ovmediaserverresource.h"
#include "devices/ovmotionregion.h"
#include "devices/ovuserresource.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovresource.h"
#include "resource/ovresourcefactory.h"
#include "resource/ovresourcetype.h"

// Types of the business rules and the server connections that the serializer
// reads and writes; the folders above declare them in full, in these very
// forms.
class OvBusinessEventRule;
typedef QSharedPointer<OvBusinessEventRule> OvBusinessEventRulePtr;
typedef QList<OvBusinessEventRulePtr> OvBusinessEventRuleList;
class OvAbstractBusinessAction;
typedef QSharedPointer<OvAbstractBusinessAction> OvAbstractBusinessActionPtr;
typedef QList<OvAbstractBusinessActionPtr> OvAbstractBusinessActionList;
struct OvEmailAttachment;
typedef QSharedPointer<OvEmailAttachment> OvEmailAttachmentPtr;
typedef QList<OvEmailAttachmentPtr> OvEmailAttachmentList;
struct OvConnectInfo;
typedef QSharedPointer<OvConnectInfo> OvConnectInfoPtr;

// Base of the program's own exceptions: a message text.
class OvException: public virtual std::exception
{
public:
    explicit OvException(const QString &message);
    ~OvException() override;

    virtual QString message() const;
    // The message in the local 8-bit encoding, converted on the first call;
    // the pointer stays valid while the exception lives.
    const char *what() const noexcept override;

private:
    QString m_message;
    mutable QByteArray m_what;
    mutable bool m_whatCached = false;
};

// Thrown by every reader of the serializer when the bytes do not parse.
class OvSerializationException: public OvException
{
public:
    explicit OvSerializationException(const QString &message);
};

// Turns the program's objects into the byte form of the central server's REST
// API and event stream, and back. Readers append to the lists and maps they
// are given and never clear them; they throw OvSerializationException, before
// anything is changed, when the bytes do not parse. Writers replace the
// content of the output bytes and never throw. Implementations keep no state
// between calls and take no lock; any thread may call them. They are held by
// value and never deleted through this interface.
class OvApiSerializer
{
public:
    virtual const char *format() const = 0;

    virtual void deserializeCameras(OvNetworkResourceList &cameras, const QByteArray &data,
                                    OvResourceFactory &resourceFactory) = 0;
    virtual void deserializeServers(OvMediaServerResourceList &servers, const QByteArray &data,
                                    OvResourceFactory &resourceFactory) = 0;
    // The first layout of the message, or null.
    virtual void deserializeLayout(OvLayoutResourcePtr &layout, const QByteArray &data) = 0;
    virtual void deserializeLayouts(OvLayoutResourceList &layouts, const QByteArray &data) = 0;
    virtual void deserializeUsers(OvUserResourceList &users, const QByteArray &data) = 0;
    virtual void deserializeResources(OvResourceList &resources, const QByteArray &data,
                                      OvResourceFactory &resourceFactory) = 0;
    virtual void deserializeResourceTypes(OvResourceTypeList &resourceTypes, const QByteArray &data) = 0;
    virtual void deserializeCameraServerItems(OvCameraHistoryList &cameraHistories, const QByteArray &data) = 0;
    // Fills the record the pointer holds (a null pointer receives a new one).
    virtual void deserializeConnectInfo(OvConnectInfoPtr &connectInfo, const QByteArray &data) = 0;
    virtual void deserializeBusinessRules(OvBusinessEventRuleList &businessRules, const QByteArray &data) = 0;
    virtual void deserializeBusinessAction(OvAbstractBusinessActionPtr &businessAction, const QByteArray &data) = 0;
    // Fills the records of the vector the pointer holds (a null pointer
    // receives a new one).
    virtual void deserializeBusinessActionVector(OvBusinessActionDataListPtr &businessActionList,
                                                 const QByteArray &data) = 0;
    virtual void deserializeKvPairs(OvKvPairs &kvPairs, const QByteArray &data) = 0;
    virtual void deserializeSettings(OvKvPairList &settings, const QByteArray &data) = 0;

    virtual void serializeLayout(const OvLayoutResourcePtr &layout, QByteArray &data) = 0;
    virtual void serializeLayouts(const OvLayoutResourceList &layouts, QByteArray &data) = 0;
    virtual void serializeCameras(const OvVirtualCameraResourceList &cameras, QByteArray &data) = 0;
    virtual void serializeCameraServerItem(const OvCameraHistoryItem &item, QByteArray &data) = 0;
    virtual void serializeBusinessRules(const OvBusinessEventRuleList &businessRules, QByteArray &data) = 0;
    virtual void serializeBusinessRule(const OvBusinessEventRulePtr &businessRule, QByteArray &data) = 0;
    virtual void serializeEmail(const QStringList &to, const QString &subject, const QString &body,
                                const OvEmailAttachmentList &attachments, int timeout, QByteArray &data) = 0;
    virtual void serializeBusinessAction(const OvAbstractBusinessActionPtr &action, QByteArray &data) = 0;
    virtual void serializeBusinessActionList(const OvAbstractBusinessActionList &actions, QByteArray &data) = 0;
    virtual void serializeKvPair(const OvResourcePtr &resource, const OvKvPair &kvPair, QByteArray &data) = 0;
    virtual void serializeKvPairs(const OvResourcePtr &resource, const OvKvPairList &kvPairs, QByteArray &data) = 0;
    virtual void serializeSettings(const OvKvPairList &settings, QByteArray &data) = 0;
    virtual void serializeCamera(const OvVirtualCameraResourcePtr &camera, QByteArray &data) = 0;
    virtual void serializeServer(const OvMediaServerResourcePtr &server, QByteArray &data) = 0;
    virtual void serializeUser(const OvUserResourcePtr &user, QByteArray &data) = 0;

    // Writes a camera, media server, user or layout by its kind; any other
    // resource (a storage, null) leaves data as it was. Never throws: an
    // exception on the way is reported on the critical message channel.
    void serialize(const OvResourcePtr &resource, QByteArray &data);

    // The motion-region text of the camera message: channels joined by ":",
    // each the rectangles of its levels 0..9 as "level,x,y,w,h" joined by ";".
    // The mask form carries one level only, as "x,y,w,h". Readers never
    // fail; they read at most kMaxMotionRegions channels of at most
    // kMaxRegionParts rectangles each, and the output list is replaced.
    static QString serializeMotionRegion(const OvMotionRegion &region);
    static QString serializeMotionRegionList(const QList<OvMotionRegion> &regions);
    static void parseMotionRegion(OvMotionRegion &region, const QString &text);
    static void parseMotionRegionList(QList<OvMotionRegion> &regions, const QString &text);
    static QString serializeRegion(const QRegion &region);
    static QString serializeRegionList(const QList<QRegion> &regions);
    // Adds the text's rectangles to the region.
    static void parseRegion(QRegion &region, const QString &text);
    static void parseRegionList(QList<QRegion> &regions, const QString &text);

protected:
    OvApiSerializer() = default;
    ~OvApiSerializer() = default;
    OvApiSerializer(const OvApiSerializer &) = default;
    OvApiSerializer &operator=(const OvApiSerializer &) = default;
};
