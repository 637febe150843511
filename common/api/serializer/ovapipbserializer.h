#pragma once

#include <google/protobuf/repeated_field.h>

#include <QtNetwork/QHostAddress>

#include "api/serializer/ovapiserializer.h"

namespace pb {
class BusinessAction;
class BusinessActionList;
class BusinessRule;
class CameraServerItem;
class KvPair;
class Resource;
class ResourceType;
class Setting;
}

typedef QSharedPointer<OvCameraHistoryItem> OvCameraHistoryItemPtr;

// The serializer of the wire schema's protobuf messages, format "pb". Every
// resource travels inside a pb::Resources, also a single one. Every call builds
// and drops its own messages, so one instance serves any number of threads.
//
// The static helpers read and fill single wire messages; the event stream's
// message model calls them directly. Readers of business rules and actions
// look resources up in the process-wide resource pool, which must be
// installed first.
class OvApiPbSerializer: public OvApiSerializer
{
public:
    OvApiPbSerializer();

    const char *format() const override;

    void deserializeCameras(OvNetworkResourceList &cameras, const QByteArray &data,
                            OvResourceFactory &resourceFactory) override;
    void deserializeServers(OvMediaServerResourceList &servers, const QByteArray &data,
                            OvResourceFactory &resourceFactory) override;
    void deserializeLayout(OvLayoutResourcePtr &layout, const QByteArray &data) override;
    void deserializeLayouts(OvLayoutResourceList &layouts, const QByteArray &data) override;
    void deserializeUsers(OvUserResourceList &users, const QByteArray &data) override;
    void deserializeResources(OvResourceList &resources, const QByteArray &data,
                              OvResourceFactory &resourceFactory) override;
    void deserializeResourceTypes(OvResourceTypeList &resourceTypes, const QByteArray &data) override;
    void deserializeCameraServerItems(OvCameraHistoryList &cameraHistories, const QByteArray &data) override;
    void deserializeConnectInfo(OvConnectInfoPtr &connectInfo, const QByteArray &data) override;
    void deserializeBusinessRules(OvBusinessEventRuleList &businessRules, const QByteArray &data) override;
    void deserializeBusinessAction(OvAbstractBusinessActionPtr &businessAction, const QByteArray &data) override;
    void deserializeBusinessActionVector(OvBusinessActionDataListPtr &businessActionList,
                                         const QByteArray &data) override;
    void deserializeKvPairs(OvKvPairs &kvPairs, const QByteArray &data) override;
    void deserializeSettings(OvKvPairList &settings, const QByteArray &data) override;

    void serializeLayout(const OvLayoutResourcePtr &layout, QByteArray &data) override;
    void serializeLayouts(const OvLayoutResourceList &layouts, QByteArray &data) override;
    void serializeCameras(const OvVirtualCameraResourceList &cameras, QByteArray &data) override;
    void serializeCameraServerItem(const OvCameraHistoryItem &item, QByteArray &data) override;
    void serializeBusinessRules(const OvBusinessEventRuleList &businessRules, QByteArray &data) override;
    void serializeBusinessRule(const OvBusinessEventRulePtr &businessRule, QByteArray &data) override;
    void serializeEmail(const QStringList &to, const QString &subject, const QString &body,
                        const OvEmailAttachmentList &attachments, int timeout, QByteArray &data) override;
    void serializeBusinessAction(const OvAbstractBusinessActionPtr &action, QByteArray &data) override;
    void serializeBusinessActionList(const OvAbstractBusinessActionList &actions, QByteArray &data) override;
    void serializeKvPair(const OvResourcePtr &resource, const OvKvPair &kvPair, QByteArray &data) override;
    void serializeKvPairs(const OvResourcePtr &resource, const OvKvPairList &kvPairs, QByteArray &data) override;
    void serializeSettings(const OvKvPairList &settings, QByteArray &data) override;
    void serializeCamera(const OvVirtualCameraResourcePtr &camera, QByteArray &data) override;
    void serializeServer(const OvMediaServerResourcePtr &server, QByteArray &data) override;
    void serializeUser(const OvUserResourcePtr &user, QByteArray &data) override;

    template <class T>
    using PbList = google::protobuf::RepeatedPtrField<T>;

    // Resources. A resource the reader cannot make is skipped with the
    // warning "Can't create resource with id=<id>".
    static void parseResources(OvResourceList &resources, const PbList<pb::Resource> &pbResources,
                               OvResourceFactory &resourceFactory);
    // By the envelope's type; null only for a camera the factory does not
    // make as a network resource.
    static OvResourcePtr parseResource(const pb::Resource &pbResource, OvResourceFactory &resourceFactory);
    static void parseCameras(OvNetworkResourceList &cameras, const PbList<pb::Resource> &pbResources,
                             OvResourceFactory &resourceFactory);
    // Made through the factory; the camera fields are applied only when the
    // factory makes a virtual camera.
    static OvNetworkResourcePtr parseCamera(const pb::Resource &pbResource, OvResourceFactory &resourceFactory);
    static void fillCamera(pb::Resource &pbResource, const OvVirtualCameraResourcePtr &camera);
    static void parseServers(OvMediaServerResourceList &servers, const PbList<pb::Resource> &pbResources,
                             OvResourceFactory &resourceFactory);
    // The storages are made through the factory, as the type named "Storage".
    static OvMediaServerResourcePtr parseServer(const pb::Resource &pbResource, OvResourceFactory &resourceFactory);
    static void fillServer(pb::Resource &pbResource, const OvMediaServerResourcePtr &server);
    static void parseUsers(OvUserResourceList &users, const PbList<pb::Resource> &pbResources);
    static OvUserResourcePtr parseUser(const pb::Resource &pbResource);
    static void fillUser(pb::Resource &pbResource, const OvUserResourcePtr &user);
    static void parseLayouts(OvLayoutResourceList &layouts, const PbList<pb::Resource> &pbResources);
    static OvLayoutResourcePtr parseLayout(const pb::Resource &pbResource);
    static void fillLayout(pb::Resource &pbResource, const OvLayoutResourcePtr &layout);
    static void parseResourceTypes(OvResourceTypeList &resourceTypes, const PbList<pb::ResourceType> &pbTypes);

    // The addresses of a media server joined by ";". Reading skips empty
    // parts and parts that are no address.
    static QList<QHostAddress> parseNetAddrList(const QString &text);
    static QString serializeNetAddrList(const QList<QHostAddress> &addresses);

    // Camera history: the moments of each camera become one chain of periods.
    static void parseCameraServerItems(OvCameraHistoryList &cameraHistories,
                                       const PbList<pb::CameraServerItem> &pbItems);
    static void parseCameraServerItem(OvCameraHistoryItemPtr &item, const pb::CameraServerItem &pbItem);
    static void fillCameraServerItem(pb::CameraServerItem &pbItem, const OvCameraHistoryItem &item);

    // Business rules and actions.
    static void parseBusinessRule(OvBusinessEventRulePtr &businessRule, const pb::BusinessRule &pbRule);
    static void parseBusinessRules(OvBusinessEventRuleList &businessRules, const PbList<pb::BusinessRule> &pbRules);
    static void fillBusinessRule(pb::BusinessRule &pbRule, const OvBusinessEventRulePtr &businessRule);
    static void parseBusinessAction(OvAbstractBusinessActionPtr &businessAction, const pb::BusinessAction &pbAction);
    static void parseBusinessActions(OvAbstractBusinessActionList &businessActions,
                                     const PbList<pb::BusinessAction> &pbActions);
    static void fillBusinessAction(pb::BusinessAction &pbAction, const OvAbstractBusinessActionPtr &action);
    // Resizes the vector to the list and writes type, runtime parameters,
    // rule id and aggregation count of each record.
    static void parseBusinessActionVector(OvBusinessActionDataListPtr &businessActionList,
                                          const pb::BusinessActionList &pbActions);

    // The program's event and action kinds against the wire's. Event kinds
    // of 500 and above are the same numbers on both sides; any other number
    // without a counterpart becomes the undefined kind.
    static int eventTypeToPb(int eventType);
    static int eventTypeFromPb(int pbEventType);
    static int actionTypeToPb(int actionType);
    static int actionTypeFromPb(int pbActionType);

    // Key-value pairs and settings.
    static void parseKvPairs(OvKvPairs &kvPairs, const PbList<pb::KvPair> &pbPairs);
    static void parseSettings(OvKvPairList &settings, const PbList<pb::Setting> &pbSettings);
    static void fillKvPair(pb::KvPair &pbPair, OvId resourceId, const OvKvPair &kvPair);
    static void fillSetting(pb::Setting &pbSetting, const OvKvPair &setting);
};
