#pragma once

#include <QtCore/QVariant>

#include <map>
#include <memory>

#include "matchcontainers.h"
#include "resources.h"

namespace stree {

// A node of the decision tree. A tree is built once and then only evaluated;
// evaluation changes no node, so several threads may evaluate one tree when
// each brings its own reader and writer. Deleting a node deletes its subtree.
class AbstractNode
{
public:
    virtual ~AbstractNode() = default;
    // Evaluates the node: reads resources from the reader, writes what the
    // tree sets into the writer.
    virtual void get(const AbstractResourceReader &reader, AbstractResourceWriter &writer) const = 0;
    // True when the node takes the child and with it the child's subtree;
    // false when it refuses it, and the caller still owns the child.
    virtual bool addChild(const QVariant &key, AbstractNode *child) = 0;
};

// Evaluates every child in ascending key order; equal keys in the order in
// which they were added. Keys convert to int (absent or non-numeric: 0).
class SequenceNode: public AbstractNode
{
public:
    SequenceNode() = default;
    ~SequenceNode() override;

    void get(const AbstractResourceReader &reader, AbstractResourceWriter &writer) const override;
    bool addChild(const QVariant &key, AbstractNode *child) override;

private:
    std::multimap<int, std::unique_ptr<AbstractNode>> m_children;
};

// Writes one resource value. It owns one child at most, which it never
// evaluates; the key of a child is ignored.
class SetNode: public AbstractNode
{
public:
    // value: already in the resource's type.
    SetNode(int resourceId, QVariant value);
    ~SetNode() override;

    void get(const AbstractResourceReader &reader, AbstractResourceWriter &writer) const override;
    bool addChild(const QVariant &key, AbstractNode *child) override;

private:
    std::unique_ptr<AbstractNode> m_child;
    int m_resourceId;
    QVariant m_value;
};

// Evaluates at most one child, selected by the value of one resource through
// the child container C (a map from key to child; its find() selects). Keys
// and values are compared in C's key type after the key conversion.
template <class C>
class ConditionNode: public AbstractNode
{
public:
    using Key = typename C::key_type;

    explicit ConditionNode(int resourceId): m_resourceId(resourceId) {}
    ~ConditionNode() override
    {
        for (auto &entry: m_children)
            delete entry.second;
    }
    ConditionNode(const ConditionNode &) = delete;
    ConditionNode &operator=(const ConditionNode &) = delete;

    void get(const AbstractResourceReader &reader, AbstractResourceWriter &writer) const override
    {
        QVariant value;
        if (!reader.get(m_resourceId, value))
            return;
        const Key key = convertKey<Key>(value);
        if (!isOrderableKey(key))
            return;
        const auto it = m_children.find(key);
        if (it == m_children.end())
            return;
        it->second->get(reader, writer);
    }

    // False when a child with an equal key is present already (the first
    // one stays).
    bool addChild(const QVariant &key, AbstractNode *child) override
    {
        const Key k = convertKey<Key>(key);
        if (!child || !isOrderableKey(k))
            return false;
        return m_children.emplace(k, child).second;
    }

private:
    C m_children;
    int m_resourceId;
};

template <class K>
using EqualConditionNode = ConditionNode<std::map<K, AbstractNode *>>;
template <class K>
using GreaterConditionNode = ConditionNode<MaxLesserMatchContainer<K, AbstractNode *>>;
template <class K>
using LessConditionNode = ConditionNode<MinGreaterMatchContainer<K, AbstractNode *>>;
using WildcardConditionNode = ConditionNode<WildcardMatchContainer<QString, AbstractNode *>>;

} // namespace stree
