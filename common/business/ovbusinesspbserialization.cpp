// The members of the protobuf serializer that read and write business rules,
// business actions, the events-log records and e-mail.
#include <QtCore/QDebug>

#include "api/proto/businessAction.pb.h"
#include "api/proto/businessRule.pb.h"
#include "api/proto/email.pb.h"
#include "api/proto/ovpbhelpers.h"
#include "api/serializer/ovapipbserializer.h"
#include "api/serializer/ovapipbserializer_p.h"
#include "business/ovabstractbusinessaction.h"
#include "business/ovbusinessactionfactory.h"
#include "business/ovbusinesseventrule.h"
#include "business/ovemailattachment.h"
#include "business/ovunknownresource.h"
#include "resource/ovresourcepool.h"

using namespace OvPbSerialization;

namespace {

OvResourcePtr pooledResource(int id)
{
    OvResourcePool *pool = OvResourcePool::instance();
    return pool ? pool->getResourceById(id, true) : OvResourcePtr();
}

// The program's states and the wire states share their numbers, so a cast is enough. A value the
// wire enum does not know is written as not defined.
pb::ToggleStateType toggleStateToPb(OvBusiness::ToggleState state)
{
    return pb::ToggleStateType_IsValid(state) ? pb::ToggleStateType(state) : pb::State_NotDefined;
}

// The length is passed explicitly, so zero bytes inside the text do not cut it short. The result
// is a copy and may outlive the message.
QByteArray bytesOf(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

} // namespace

// Rules.

void OvApiPbSerializer::deserializeBusinessRules(OvBusinessEventRuleList &businessRules, const QByteArray &data)
{
    pb::BusinessRules message;
    // The caller's list is not touched until the parse has returned.
    parseOrThrow(message, data,
                 QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized event/action rules."));
    parseBusinessRules(businessRules, message.businessrule());
}

void OvApiPbSerializer::serializeBusinessRules(const OvBusinessEventRuleList &businessRules, QByteArray &data)
{
    pb::BusinessRules message;
    // Each rule is dereferenced while it is filled in, so the list must not hold null pointers.
    for (const OvBusinessEventRulePtr &rule: businessRules)
        fillBusinessRule(*message.add_businessrule(), rule);
    encode(message, data);
}

void OvApiPbSerializer::serializeBusinessRule(const OvBusinessEventRulePtr &businessRule, QByteArray &data)
{
    // A single rule is written as a list of one, so its bytes are read back with
    // deserializeBusinessRules.
    serializeBusinessRules(OvBusinessEventRuleList{businessRule}, data);
}

void OvApiPbSerializer::parseBusinessRules(OvBusinessEventRuleList &businessRules,
                                           const PbList<pb::BusinessRule> &pbRules)
{
    for (const pb::BusinessRule &pbRule: pbRules) {
        OvBusinessEventRulePtr rule;
        parseBusinessRule(rule, pbRule);
        // Rules are added behind those the list already holds. A caller that wants only the parsed
        // ones must pass an empty list.
        businessRules.append(rule);
    }
}

void OvApiPbSerializer::parseBusinessRule(OvBusinessEventRulePtr &businessRule, const pb::BusinessRule &pbRule)
{
    // A new rule object replaces whatever the pointer held, so other holders of the earlier rule
    // see no change.
    businessRule = OvBusinessEventRulePtr(new OvBusinessEventRule());
    OvBusinessEventRule &rule = *businessRule;
    rule.setId(pbRule.id());
    // Event types have their own numbering on the wire, so they pass through a conversion here and
    // through its counterpart in fillBusinessRule. Casting the wire number directly would pick the
    // wrong kind wherever the numberings differ.
    rule.setEventType(OvBusiness::EventType(eventTypeFromPb(ovBusinessEventTypeNumber(pbRule))));

    // An event resource the pool does not know yet keeps its id in a stand-in:
    // dropping it would widen the rule to every resource.
    OvResourceList eventResources;
    for (const int id: pbRule.eventresource()) {
        OvResourcePtr resource = pooledResource(id);
        if (!resource) {
            qWarning() << "NULL event resource while reading rule" << pbRule.id();
            resource = OvResourcePtr(new OvUnknownResource(id));
        }
        eventResources.append(resource);
    }
    rule.setEventResources(eventResources);
    // Rules carry their parameters as serialised business params, whereas actions use the packed
    // form. The two encodings are not interchangeable, so each reader must stay paired with its
    // own writer.
    rule.setEventParams(
        OvBusinessEventParameters::fromBusinessParams(deserializeBusinessParams(bytesOf(pbRule.eventcondition()))));
    rule.setEventState(OvBusiness::ToggleState(pbRule.eventstate()));

    rule.setActionType(OvBusiness::ActionType(actionTypeFromPb(pbRule.actiontype())));
    OvResourceList actionResources;
    for (const int id: pbRule.actionresource()) {
        if (const OvResourcePtr resource = pooledResource(id))
            actionResources.append(resource);
        else
            qWarning() << "NULL action resource while reading rule" << pbRule.id();
    }
    rule.setActionResources(actionResources);
    rule.setActionParams(
        OvBusinessActionParameters::fromBusinessParams(deserializeBusinessParams(bytesOf(pbRule.actionparams()))));

    rule.setAggregationPeriod(pbRule.aggregationperiod());
    rule.setDisabled(pbRule.disabled());
    rule.setComments(fromUtf8(pbRule.comments()));
    rule.setSchedule(fromUtf8(pbRule.schedule()));
    rule.setSystem(pbRule.system());
}

// The counterpart of parseBusinessRule. A field added to one must be added to the other, with the
// matching conversion, or it is lost when a rule is written and read back.
void OvApiPbSerializer::fillBusinessRule(pb::BusinessRule &pbRule, const OvBusinessEventRulePtr &businessRule)
{
    const OvBusinessEventRule &rule = *businessRule;
    pbRule.set_id(rule.getId().toInt());
    ovSetBusinessEventTypeNumber(&pbRule, eventTypeToPb(rule.getEventType()));
    // Null entries are skipped because there is no id to write for them, so the wire list can be
    // shorter than the rule's.
    for (const OvResourcePtr &resource: rule.getEventResources()) {
        if (resource)
            pbRule.add_eventresource(resource->getId().toInt());
    }
    const QByteArray eventCondition = serializeBusinessParams(rule.getEventParams().toBusinessParams());
    // The size is given because the bytes need not be text; without it the data would end at its
    // first zero byte.
    pbRule.set_eventcondition(eventCondition.constData(), size_t(eventCondition.size()));
    pbRule.set_eventstate(toggleStateToPb(rule.getEventState()));
    pbRule.set_actiontype(pb::BusinessActionType(actionTypeToPb(rule.getActionType())));
    for (const OvResourcePtr &resource: rule.getActionResources()) {
        if (resource)
            pbRule.add_actionresource(resource->getId().toInt());
    }
    const QByteArray actionParams = serializeBusinessParams(rule.getActionParams().toBusinessParams());
    pbRule.set_actionparams(actionParams.constData(), size_t(actionParams.size()));
    pbRule.set_aggregationperiod(rule.getAggregationPeriod());
    pbRule.set_disabled(rule.isDisabled());
    pbRule.set_comments(toUtf8(rule.getComments()));
    pbRule.set_schedule(toUtf8(rule.getSchedule()));
    pbRule.set_system(rule.isSystem());
}

// Actions.

void OvApiPbSerializer::deserializeBusinessAction(OvAbstractBusinessActionPtr &businessAction, const QByteArray &data)
{
    pb::BusinessAction message;
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized action."));
    parseBusinessAction(businessAction, message);
}

void OvApiPbSerializer::serializeBusinessAction(const OvAbstractBusinessActionPtr &action, QByteArray &data)
{
    pb::BusinessAction message;
    // The action is dereferenced without a test, so it must not be null.
    fillBusinessAction(message, action);
    encode(message, data);
}

void OvApiPbSerializer::serializeBusinessActionList(const OvAbstractBusinessActionList &actions, QByteArray &data)
{
    pb::BusinessActionList message;
    for (const OvAbstractBusinessActionPtr &action: actions)
        fillBusinessAction(*message.add_businessaction(), action);
    encode(message, data);
}

void OvApiPbSerializer::parseBusinessActions(OvAbstractBusinessActionList &businessActions,
                                             const PbList<pb::BusinessAction> &pbActions)
{
    for (const pb::BusinessAction &pbAction: pbActions) {
        OvAbstractBusinessActionPtr action;
        parseBusinessAction(action, pbAction);
        // Parsed actions go behind the existing entries, in wire order.
        businessActions.append(action);
    }
}

void OvApiPbSerializer::parseBusinessAction(OvAbstractBusinessActionPtr &businessAction,
                                            const pb::BusinessAction &pbAction)
{
    // The runtime parameters are read before anything else because the factory needs them,
    // together with the type, to create the action. A message without the field gives default
    // parameters.
    const OvBusinessEventParameters runtimeParams = pbAction.has_runtimeparams()
        ? OvBusinessEventParameters::unpack(bytesOf(pbAction.runtimeparams()))
        : OvBusinessEventParameters();
    businessAction = OvBusinessActionFactory::createAction(
        OvBusiness::ActionType(actionTypeFromPb(pbAction.actiontype())), runtimeParams);
    // The factory's result is used at once, so it has to return an object for every type the
    // conversion can produce.
    OvAbstractBusinessAction &action = *businessAction;

    // One entry per wire id; an id the pool does not know stays a null entry.
    OvResourceList resources;
    resources.reserve(pbAction.actionresource_size());
    // Positions match the wire ids: 5 and 9, with 9 unknown, give the resource 5 and a null. Code
    // that walks the list must test its entries, as fillBusinessAction does.
    for (const int id: pbAction.actionresource())
        resources.append(pooledResource(id));
    action.setResources(resources);
    action.setParams(OvBusinessActionParameters::unpack(bytesOf(pbAction.actionparams())));
    action.setBusinessRuleId(pbAction.businessruleid());
    action.setToggleState(OvBusiness::ToggleState(pbAction.togglestate()));
    action.setAggregationCount(pbAction.aggregationcount());
}

void OvApiPbSerializer::fillBusinessAction(pb::BusinessAction &pbAction, const OvAbstractBusinessActionPtr &action)
{
    pbAction.set_actiontype(pb::BusinessActionType(actionTypeToPb(action->getActionType())));
    // Null entries have no id and are left out, so an action read with ids 5 and 9, with 9
    // unknown, is written again with 5 alone.
    for (const OvResourcePtr &resource: action->getResources()) {
        if (resource)
            pbAction.add_actionresource(resource->getId().toInt());
    }
    const QByteArray params = action->getParams().pack();
    pbAction.set_actionparams(params.constData(), size_t(params.size()));
    pbAction.set_businessruleid(action->getBusinessRuleId().toInt());
    const QByteArray runtimeParams = action->getRuntimeParams().pack();
    // This field is set even when the packed bytes are empty, so a reader of a message written
    // here finds it present and unpacks it.
    pbAction.set_runtimeparams(runtimeParams.constData(), size_t(runtimeParams.size()));
    pbAction.set_togglestate(toggleStateToPb(action->getToggleState()));
    pbAction.set_aggregationcount(action->getAggregationCount());
}

// Events-log records.

void OvApiPbSerializer::deserializeBusinessActionVector(OvBusinessActionDataListPtr &businessActionList,
                                                        const QByteArray &data)
{
    pb::BusinessActionList message;
    parseOrThrow(message, data, QT_TRANSLATE_NOOP("OvApiPbSerializer", "Cannot parse serialized actions."));
    parseBusinessActionVector(businessActionList, message);
}

void OvApiPbSerializer::parseBusinessActionVector(OvBusinessActionDataListPtr &businessActionList,
                                                  const pb::BusinessActionList &pbActions)
{
    // A null pointer gets a new list, while a given list is reused and its records overwritten,
    // not appended to as in parseBusinessActions.
    if (!businessActionList)
        businessActionList = OvBusinessActionDataListPtr(new OvBusinessActionDataList());
    OvBusinessActionDataList &records = *businessActionList;
    // Sizing the list once up front lets each record be filled in place through a reference, with
    // no reallocation during the loop.
    records.resize(pbActions.businessaction_size());
    for (int i = 0; i < pbActions.businessaction_size(); ++i) {
        const pb::BusinessAction &pbAction = pbActions.businessaction(i);
        OvBusinessActionData &record = records[i];
        // The records hold the program's kinds, as the other readers do.
        record.setActionType(OvBusiness::ActionType(actionTypeFromPb(pbAction.actiontype())));
        // Only the type, runtime parameters, rule id and aggregation count reach a log record;
        // resources, action parameters and toggle state are not carried over.
        if (pbAction.has_runtimeparams())
            record.setRuntimeParams(OvBusinessEventParameters::unpack(bytesOf(pbAction.runtimeparams())));
        record.setBusinessRuleId(pbAction.businessruleid());
        record.setAggregationCount(pbAction.aggregationcount());
    }
}

// E-mail.

void OvApiPbSerializer::serializeEmail(const QStringList &to, const QString &subject, const QString &body,
                                       const OvEmailAttachmentList &attachments, int timeout, QByteArray &data)
{
    pb::Emails message;
    message.set_timeout(timeout);
    // All recipients share one e-mail in the message, and the timeout belongs to the enclosing
    // message, not to that e-mail.
    pb::Email &email = *message.add_email();
    for (const QString &recipient: to)
        email.add_to(toUtf8(recipient));
    email.set_subject(toUtf8(subject));
    email.set_body(toUtf8(body));
    for (const OvEmailAttachmentPtr &attachment: attachments) {
        // The test comes before add_attachment, so a null pointer leaves no empty attachment
        // behind.
        if (!attachment)
            continue;
        pb::Attachment &pbAttachment = *email.add_attachment();
        pbAttachment.set_filename(toUtf8(attachment->fileName));
        // The content goes in as raw bytes with its size, so binary files keep their zero bytes;
        // only the name and MIME type are converted to UTF-8.
        pbAttachment.set_content(attachment->content.constData(), size_t(attachment->content.size()));
        pbAttachment.set_mimetype(toUtf8(attachment->mimeType));
    }
    encode(message, data);
}
