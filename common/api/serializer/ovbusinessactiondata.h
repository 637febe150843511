#pragma once

#include <memory>

#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVector>

// The parameter records live with the business rules, which define the
// members of this record that need them (business/ovbusinessactiondata.cpp).
namespace OvBusiness {
enum ActionType: int;
}
class OvBusinessActionParameters;
class OvBusinessEventParameters;

// One record of a media server's events log: an action that ran, the event
// that caused it and how many events it stood for. A plain value; no lock.
// A new record has action type 10 (none), default parameters, rule id 0,
// aggregation count 0, an empty text and leading value 0.
class OvBusinessActionData
{
public:
    OvBusinessActionData();
    OvBusinessActionData(const OvBusinessActionData &other);
    OvBusinessActionData &operator=(const OvBusinessActionData &other);
    ~OvBusinessActionData();

    OvBusiness::ActionType getActionType() const;
    void setActionType(OvBusiness::ActionType value);
    const OvBusinessActionParameters &getActionParams() const;
    void setActionParams(const OvBusinessActionParameters &value);
    // The action's runtime parameters.
    const OvBusinessEventParameters &getRuntimeParams() const;
    void setRuntimeParams(const OvBusinessEventParameters &value);
    int getBusinessRuleId() const;
    void setBusinessRuleId(int value);
    int getAggregationCount() const;
    void setAggregationCount(int value);
    QString getText() const;
    void setText(const QString &value);
    // Filled only by the media servers' binary events log.
    int getLeadingValue() const;
    void setLeadingValue(int value);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

typedef QVector<OvBusinessActionData> OvBusinessActionDataList;
typedef QSharedPointer<OvBusinessActionDataList> OvBusinessActionDataListPtr;

Q_DECLARE_METATYPE(OvBusinessActionDataListPtr)
