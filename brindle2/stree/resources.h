#pragma once

#include <QtCore/QVariant>

#include <map>

namespace stree {

// Gives resource values by id. Implementations are used by one thread at a
// time unless they say otherwise.
class AbstractResourceReader
{
public:
    virtual ~AbstractResourceReader() = default;
    // True with value set when the reader has the resource; false otherwise,
    // and value is then left as the caller passed it.
    virtual bool get(int resourceId, QVariant &value) const = 0;
};

// Stores resource values by id.
class AbstractResourceWriter
{
public:
    virtual ~AbstractResourceWriter() = default;
    virtual void put(int resourceId, const QVariant &value) = 0;
};

// Any number of resources, one value per id; a later put replaces the value.
class ResourceContainer: public AbstractResourceReader, public AbstractResourceWriter
{
public:
    ResourceContainer() = default;

    bool get(int resourceId, QVariant &value) const override;
    void put(int resourceId, const QVariant &value) override;

    bool isEmpty() const { return m_values.empty(); }
    int size() const { return int(m_values.size()); }

private:
    std::map<int, QVariant> m_values;
};

// Exactly one resource; a put replaces both the id and the value. A default
// one holds id 0 with an invalid value.
class SingleResourceContainer: public AbstractResourceReader, public AbstractResourceWriter
{
public:
    SingleResourceContainer() = default;
    SingleResourceContainer(int resourceId, QVariant value);

    bool get(int resourceId, QVariant &value) const override;
    void put(int resourceId, const QVariant &value) override;

private:
    int m_resourceId = 0;
    QVariant m_value;
};

// Asks the first reader, then the second. Neither is owned; both must outlive
// this reader. Longer chains nest readers of this kind.
class MultiSourceResourceReader: public AbstractResourceReader
{
public:
    MultiSourceResourceReader(const AbstractResourceReader *first, const AbstractResourceReader *second);

    bool get(int resourceId, QVariant &value) const override;

private:
    const AbstractResourceReader *m_first;
    const AbstractResourceReader *m_second;
};

// A typed read: true only when the reader has the resource and its value
// converts to T with QVariant's conversion; out then holds the converted value.
template <class T>
bool getAs(const AbstractResourceReader &reader, int resourceId, T &out)
{
    QVariant value;
    if (!reader.get(resourceId, value) || !value.convert(qMetaTypeId<T>()))
        return false;
    out = value.value<T>();
    return true;
}

} // namespace stree
