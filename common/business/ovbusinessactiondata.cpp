// The members of the serializer's events-log record that need the business
// parameter records.
#include "api/serializer/ovbusinessactiondata.h"

#include "business/ovbusinessactionparameters.h"
#include "business/ovbusinesseventparameters.h"

// The full definition stays in this file, so users of the record need not see the parameter
// records' headers through it.
struct OvBusinessActionData::Private
{
    OvBusiness::ActionType actionType = OvBusiness::AT_NotDefined;
    OvBusinessActionParameters actionParams;
    OvBusinessEventParameters runtimeParams;
    int businessRuleId = 0;
    // A fresh record counts 0, while a new action counts 1, so whoever fills the record from an
    // action has to copy the count as well.
    int aggregationCount = 0;
    QString text;
    int leadingValue = 0;
};

// Both constructors allocate a Private; the accessors rely on that and use d without testing it.
OvBusinessActionData::OvBusinessActionData(): d(new Private())
{
}

// Copies the fields into a new Private, so later changes to one record do not show in the other.
OvBusinessActionData::OvBusinessActionData(const OvBusinessActionData &other): d(new Private(*other.d))
{
}

// Overwrites the contents and keeps the existing Private, so references taken earlier from
// getActionParams stay valid but show the new values.
OvBusinessActionData &OvBusinessActionData::operator=(const OvBusinessActionData &other)
{
    *d = *other.d;
    return *this;
}

// Defined after Private is complete, because deleting it needs the full type.
OvBusinessActionData::~OvBusinessActionData() = default;

OvBusiness::ActionType OvBusinessActionData::getActionType() const { return d->actionType; }
void OvBusinessActionData::setActionType(OvBusiness::ActionType value) { d->actionType = value; }
// The reference points into this record: it ends with the record and changes with the setter, so
// copy the value to keep it longer.
const OvBusinessActionParameters &OvBusinessActionData::getActionParams() const { return d->actionParams; }
void OvBusinessActionData::setActionParams(const OvBusinessActionParameters &value) { d->actionParams = value; }
const OvBusinessEventParameters &OvBusinessActionData::getRuntimeParams() const { return d->runtimeParams; }
void OvBusinessActionData::setRuntimeParams(const OvBusinessEventParameters &value) { d->runtimeParams = value; }
int OvBusinessActionData::getBusinessRuleId() const { return d->businessRuleId; }
void OvBusinessActionData::setBusinessRuleId(int value) { d->businessRuleId = value; }
int OvBusinessActionData::getAggregationCount() const { return d->aggregationCount; }
void OvBusinessActionData::setAggregationCount(int value) { d->aggregationCount = value; }
QString OvBusinessActionData::getText() const { return d->text; }
void OvBusinessActionData::setText(const QString &value) { d->text = value; }
int OvBusinessActionData::getLeadingValue() const { return d->leadingValue; }
void OvBusinessActionData::setLeadingValue(int value) { d->leadingValue = value; }
