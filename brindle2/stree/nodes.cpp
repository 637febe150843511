#include "nodes.h"

namespace stree {

SequenceNode::~SequenceNode() = default;

void SequenceNode::get(const AbstractResourceReader &reader, AbstractResourceWriter &writer) const
{
    for (const auto &entry: m_children)
        entry.second->get(reader, writer);
}

bool SequenceNode::addChild(const QVariant &key, AbstractNode *child)
{
    if (!child)
        return false;
    // A multimap inserts after the elements with an equal key, which keeps
    // equal keys in the order of addition.
    m_children.emplace(convertKey<int>(key), std::unique_ptr<AbstractNode>(child));
    return true;
}

SetNode::SetNode(int resourceId, QVariant value):
    m_resourceId(resourceId),
    m_value(std::move(value))
{
}

SetNode::~SetNode() = default;

void SetNode::get(const AbstractResourceReader &, AbstractResourceWriter &writer) const
{
    writer.put(m_resourceId, m_value);
}

bool SetNode::addChild(const QVariant &, AbstractNode *child)
{
    if (!child || m_child)
        return false;
    m_child.reset(child);
    return true;
}

} // namespace stree
