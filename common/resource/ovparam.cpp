/*
 * Holds the value check of a parameter type and the parameter table built on it. OvParam::setValue
 * and OvParamType::setDefaultValue both ask admits before storing, so a value they store has
 * passed its type's check. OvParamList keeps parameters by name; its group queries scan the whole
 * table and return copies.
 */
#include "ovparam.h"

bool OvParamType::admits(const QVariant &value) const
{
    switch (type) {
    case MinMaxStep: {
        const double d = value.toDouble(); // no number reads as 0
        // With bounds 1 and 10, both 1 and 10 pass, while unparsable text counts as 0 and is
        // refused.
        return !(minValue > d || d > maxValue);
    }
    case Enumeration:
        for (int i = possibleValues.size() - 1; i >= 0; --i) {
            if (possibleValues.at(i) == value)
                return true;
        }
        return false;
    default:
        return true;
    }
}

bool OvParamType::setDefaultValue(const QVariant &value)
{
    if (type == Nope || !admits(value))
        return false;
    defaultValue = value;
    return true;
}

OvParam::OvParam():
    m_type(new OvParamType()),
    m_domain(OvDomainInMemory)
{
}

OvParam::OvParam(OvParamTypePtr type, const QVariant &value, OvDomain domain):
    m_type(type ? std::move(type) : OvParamTypePtr(new OvParamType())),
    m_domain(domain)
{
    setValue(value);
}

bool OvParam::setValue(const QVariant &value)
{
    // Reports success though nothing is stored, so a caller that needs to know must look at the
    // type, as OvResource::setParam does.
    if (m_type->type == OvParamType::Nope)
        return true;
    if (!m_type->admits(value))
        return false;
    m_value = value;
    return true;
}

OvParam &OvParamList::get(const QString &name)
{
    auto it = m_params.find(name);
    if (it == m_params.end())
        it = m_params.insert(name, OvParam());
    // The reference is good only until the table is next changed.
    return it.value();
}

void OvParamList::unite(const OvParamList &other)
{
    // A parameter of the same name is replaced whole: type, value and domain.
    for (auto it = other.m_params.cbegin(); it != other.m_params.cend(); ++it)
        get(it.key()) = it.value();
}

namespace {

void appendDistinct(QStringList &result, const QString &text)
{
    if (text.isEmpty())
        return;
    for (int i = result.size() - 1; i >= 0; --i) {
        if (result.at(i) == text)
            return;
    }
    result.append(text);
}

} // namespace

QStringList OvParamList::groupList() const
{
    QStringList result{QString()};
    for (const OvParam &param: m_params)
        appendDistinct(result, param.group());
    return result;
}

QStringList OvParamList::subGroupList(const QString &group) const
{
    QStringList result{QString()};
    for (const OvParam &param: m_params) {
        if (param.group() == group)
            appendDistinct(result, param.subGroup());
    }
    return result;
}

OvParamList OvParamList::paramList(const QString &group, const QString &subGroup) const
{
    OvParamList result;
    for (const OvParam &param: m_params) {
        if (param.group() == group && param.subGroup() == subGroup)
            result.append(param);
    }
    return result;
}
