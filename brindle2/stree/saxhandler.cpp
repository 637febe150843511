/*
 * Turns XML elements into a tree of nodes, driven by callbacks from Qt's SAX reader.
 * startElement() builds a node with createNode(), offers it to the node on top of m_nodeStack and
 * pushes it; endElement() pops it, and the outermost one becomes m_root. Resource names are
 * resolved to ids and types while reading, so an unknown name or an unconvertible value ends the
 * reading. A child that its parent refuses is dropped with its whole subtree, and reading goes on.
 * m_errorText carries the reason for a failure out through errorString().
 */
#include "saxhandler.h"

// The header restores the warning state at its end, so the deprecated SAX classes need the warning
// turned off again for this file.
QT_WARNING_DISABLE_DEPRECATED

namespace stree {

namespace {

const QString kResName = QStringLiteral("resName");
const QString kResValue = QStringLiteral("resValue");
// Optional on a condition; without it the condition compares for equality.
const QString kMatchType = QStringLiteral("matchType");
// Read from a child element of any kind: it is the key under which the parent files that child.
const QString kValue = QStringLiteral("value");

} // namespace

MatchType parseMatchType(const QString &text)
{
    if (text == QLatin1String("equal"))
        return Equal;
    if (text == QLatin1String("greater"))
        return Greater;
    if (text == QLatin1String("less"))
        return Less;
    if (text == QLatin1String("wildcard"))
        return Wildcard;
    return Unsupported;
}

SaxHandler::SaxHandler(const ResourceNameTable &table): m_table(table) {}

SaxHandler::~SaxHandler()
{
    clearDocument();
}

void SaxHandler::clearDocument()
{
    // m_root and the stack never share a node, because endElement() pops the outermost node in the
    // same call that makes it m_root. The two deletes therefore free separate trees.
    delete m_root;
    m_root = nullptr;
    // Only the bottom node is not owned by a parent.
    if (!m_nodeStack.isEmpty())
        delete m_nodeStack.first();
    m_nodeStack.clear();
    m_skipping = false;
    m_skipDepth = 0;
}

bool SaxHandler::startDocument()
{
    // A handler may read several documents; what an earlier one left goes.
    clearDocument();
    m_errorText = QString();
    return true;
}

bool SaxHandler::endDocument()
{
    return true;
}

bool SaxHandler::startElement(const QString &, const QString &, const QString &qName, const QXmlAttributes &atts)
{
    if (m_skipping) {
        ++m_skipDepth;
        return true;
    }
    // The stack holds the open ancestors, so 256 entries mean that this element would be level
    // 257. Elements inside a skipped subtree have returned above and do not count.
    if (m_nodeStack.size() >= kMaxDepth) {
        m_errorText = QStringLiteral("Elements nest deeper than %1 levels").arg(kMaxDepth);
        return false;
    }
    AbstractNode *node = createNode(qName, atts);
    if (!node)
        return false;
    if (!m_nodeStack.isEmpty()) {
        const int index = atts.index(kValue);
        // An absent attribute gives an invalid QVariant, which the parent can tell apart from
        // value="" with its empty string. On the outermost element the attribute is not looked at.
        const QVariant key = index >= 0 ? QVariant(atts.value(index)) : QVariant();
        if (!m_nodeStack.top()->addChild(key, node)) {
            // Refused: this element and everything inside it is left out.
            delete node;
            m_skipping = true;
            m_skipDepth = 1;
            return true;
        }
    }
    // From here a child belongs to its parent and the stack only points at it; the outermost node
    // is still owned through the stack.
    m_nodeStack.push(node);
    return true;
}

bool SaxHandler::endElement(const QString &, const QString &, const QString &)
{
    if (m_skipping) {
        // The refused element set the depth to 1. One child inside it raises that to 2, the
        // child's end brings it back to 1, and the refused element's own end reaches 0. Nothing
        // was pushed meanwhile, so nothing is popped and the parent is on top again.
        if (--m_skipDepth == 0)
            m_skipping = false;
        return true;
    }
    if (m_nodeStack.size() == 1) {
        delete m_root;
        m_root = m_nodeStack.top();
    }
    if (!m_nodeStack.isEmpty())
        m_nodeStack.pop();
    return true;
}

QString SaxHandler::errorString() const
{
    return m_errorText;
}

bool SaxHandler::error(const QXmlParseException &exception)
{
    m_errorText = QStringLiteral("Parse error. line %1, col %2, parser message: %3")
                      .arg(exception.lineNumber())
                      .arg(exception.columnNumber())
                      .arg(exception.message());
    return false;
}

// The reader also comes here after a callback returned false, with errorString() as the message,
// so the reason set by createCondition() or createSet() survives inside the new text with its
// position. The message is filled in last, so that a "%1" within it is not taken for a
// placeholder.
bool SaxHandler::fatalError(const QXmlParseException &exception)
{
    m_errorText = QStringLiteral("Fatal parse error. line %1, col %2, parser message: %3")
                      .arg(exception.lineNumber())
                      .arg(exception.columnNumber())
                      .arg(exception.message());
    return false;
}

AbstractNode *SaxHandler::releaseRoot()
{
    AbstractNode *root = m_root;
    m_root = nullptr;
    return root;
}

AbstractNode *SaxHandler::root() const
{
    return m_root;
}

AbstractNode *SaxHandler::createNode(const QString &qName, const QXmlAttributes &atts)
{
    if (qName == QLatin1String("condition"))
        return createCondition(atts);
    if (qName == QLatin1String("sequence"))
        return new SequenceNode();
    if (qName == QLatin1String("set"))
        return createSet(atts);
    return nullptr;
}

// The resource's type fixes K and the match kind picks the class: "greater" on "fps", a
// QVariant::Double, gives a GreaterConditionNode<double>.
template <class K>
AbstractNode *SaxHandler::createConditionNode(MatchType matchType, int resourceId)
{
    switch (matchType) {
    case Equal:
        return new EqualConditionNode<K>(resourceId);
    case Greater:
        return new GreaterConditionNode<K>(resourceId);
    case Less:
        return new LessConditionNode<K>(resourceId);
    case Wildcard:
        if constexpr (std::is_same<K, QString>::value)
            return new WildcardConditionNode(resourceId);
        else
            return nullptr;
    case Unsupported:
        break;
    }
    return nullptr;
}

// The template is public but its body is only in this file, so other files can link just the key
// types instantiated here. They are the ones createCondition() chooses from; a new case there
// needs its line here.
template AbstractNode *SaxHandler::createConditionNode<int>(MatchType, int);
template AbstractNode *SaxHandler::createConditionNode<unsigned int>(MatchType, int);
template AbstractNode *SaxHandler::createConditionNode<quint64>(MatchType, int);
template AbstractNode *SaxHandler::createConditionNode<double>(MatchType, int);
template AbstractNode *SaxHandler::createConditionNode<QString>(MatchType, int);

AbstractNode *SaxHandler::createCondition(const QXmlAttributes &atts)
{
    const int nameIndex = atts.index(kResName);
    if (nameIndex < 0) {
        m_errorText = QStringLiteral("No required attribute \"resName\" in ConditionNode");
        return nullptr;
    }
    const QString name = atts.value(nameIndex);
    const ResourceInfo info = m_table.findResourceByName(name);
    // The id -1 marks a failed lookup, so no real resource may be registered under it.
    if (info.id == -1) {
        m_errorText = QStringLiteral("Unknown resource %1 found as \"resName\" attribute of ConditionNode").arg(name);
        return nullptr;
    }

    MatchType matchType = Equal;
    const int matchIndex = atts.index(kMatchType);
    if (matchIndex >= 0) {
        const QString text = atts.value(matchIndex);
        matchType = parseMatchType(text);
        if (matchType == Unsupported) {
            m_errorText = QStringLiteral("ConditionNode does not support match type %1").arg(text);
            return nullptr;
        }
    }

    switch (info.type) {
    case QVariant::Int:
        return createConditionNode<int>(matchType, info.id);
    case QVariant::UInt:
        return createConditionNode<unsigned int>(matchType, info.id);
    case QVariant::ULongLong:
        return createConditionNode<quint64>(matchType, info.id);
    case QVariant::Double:
        return createConditionNode<double>(matchType, info.id);
    case QVariant::String:
        return createConditionNode<QString>(matchType, info.id);
    default:
        m_errorText = QStringLiteral(
            "ConditionNode currently does not support resource of type %1 (resource name %2). Only %3 types are supported")
                          .arg(QString::number(int(info.type)), name, QStringLiteral("int, double, string"));
        return nullptr;
    }
}

AbstractNode *SaxHandler::createSet(const QXmlAttributes &atts)
{
    const int nameIndex = atts.index(kResName);
    if (nameIndex < 0) {
        m_errorText = QStringLiteral("No required attribute \"resName\" in SetNode");
        return nullptr;
    }
    const int valueIndex = atts.index(kResValue);
    if (valueIndex < 0) {
        m_errorText = QStringLiteral("No required attribute \"resValue\" in SetNode");
        return nullptr;
    }
    const QString name = atts.value(nameIndex);
    const ResourceInfo info = m_table.findResourceByName(name);
    if (info.id == -1) {
        m_errorText = QStringLiteral("Unknown resource %1 found as \"resName\" attribute of SetNode").arg(name);
        return nullptr;
    }
    const QString text = atts.value(valueIndex);
    QVariant value(text);
    // Converting now means that the node holds a value of the resource's own type: "1920" for
    // "framePictureWidth" becomes the int 1920, while "wide" fails and ends the reading.
    if (!value.convert(int(info.type))) {
        m_errorText = QStringLiteral("Could not convert value %1 of resource %2 to type %3")
                          .arg(text, name, QString::number(int(info.type)));
        return nullptr;
    }
    return new SetNode(info.id, value);
}

} // namespace stree
