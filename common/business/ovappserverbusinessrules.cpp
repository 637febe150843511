// The members of the central-server connection and its reply processor that
// need the business rules' types in full.
#include "business/ovbusinesseventrule.h"
#include "connection/ovappserverconnection.h"
#include "connection/ovappserverreplyprocessor.h"

// Asks for the same object with the same default headers and parameters as sendGetBusinessRules;
// the rules go straight into the caller's list through its address.
int OvAppServerConnection::getBusinessRules(OvBusinessEventRuleList &businessRules)
{
    return sendSyncRequest(2, OvAppServerObject::BusinessRule, defaultHeaders(), defaultParams(),
                           QByteArray(), &businessRules);
}

int OvAppServerConnection::sendGetBusinessRules(QObject *target, const char *slot)
{
    // No list is passed here, so a raw reply to this request still has to go through
    // readBusinessRules to become rules.
    return sendRawAsync(2, OvAppServerObject::BusinessRule, defaultHeaders(), defaultParams(), QByteArray(),
                        target, slot);
}

int OvAppServerConnection::readBusinessRules(const OvHTTPRawResponse &response,
                                             OvBusinessEventRuleList &businessRules)
{
    // The object type has to match the one both requests name.
    return readTypedReply(OvAppServerObject::BusinessRule, response, &businessRules);
}

void OvAppServerReplyProcessor::processBusinessRules(const OvHTTPRawResponse &response, int handle)
{
    // The lambda captures response by reference, so it has to run before this method returns.
    decodeAndReport<OvBusinessEventRuleList>(response, handle, [&](OvBusinessEventRuleList &value) {
        m_serializer->deserializeBusinessRules(value, response.msgBody);
    });
}
