#pragma once

#include <QtCore/QStack>
#include <QtCore/QString>

// The SAX classes of QtXml are deprecated in Qt 5.15 but still shipped; this
// reader is built on them on purpose.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QtXml/QXmlDefaultHandler>

#include "nodes.h"
#include "resourcenametable.h"

namespace stree {

enum MatchType
{
    Unsupported = 0,
    Equal = 1,
    Greater = 2,
    Less = 3,
    Wildcard = 4
};

// "equal", "greater", "less", "wildcard" (exact, case-sensitive); anything else Unsupported.
MatchType parseMatchType(const QString &text);

// Builds a decision tree from the elements "condition", "sequence" and "set"
// while QXmlSimpleReader parses a document; installed as both content and
// error handler. Used by one thread at a time. The name table is not owned
// and must outlive the handler. The handler owns every node not yet attached
// to a parent: the finished root until releaseRoot(), and after a failed
// reading the partly built tree.
class SaxHandler: public QXmlDefaultHandler
{
public:
    // Elements may nest this deep; a deeper one ends the reading, so that
    // evaluating and deleting the tree stays within the stack.
    static constexpr int kMaxDepth = 256;

    explicit SaxHandler(const ResourceNameTable &table);
    ~SaxHandler() override;
    SaxHandler(const SaxHandler &) = delete;
    SaxHandler &operator=(const SaxHandler &) = delete;

    bool startDocument() override;
    bool endDocument() override;
    bool startElement(const QString &namespaceURI, const QString &localName, const QString &qName,
        const QXmlAttributes &atts) override;
    bool endElement(const QString &namespaceURI, const QString &localName, const QString &qName) override;

    QString errorString() const override;
    bool error(const QXmlParseException &exception) override;
    bool fatalError(const QXmlParseException &exception) override;

    // The finished tree; the caller owns it and the handler forgets it. Null
    // when no outermost element was completed.
    AbstractNode *releaseRoot();
    AbstractNode *root() const;

    // The node of one element, or null with the reason in the error text
    // (none for an element of another name or "wildcard" on a number).
    AbstractNode *createNode(const QString &qName, const QXmlAttributes &atts);

    // The condition node for key type K and the match kind, or null where
    // the kind does not exist for K (wildcard on numbers).
    template <class K>
    AbstractNode *createConditionNode(MatchType matchType, int resourceId);

private:
    AbstractNode *createCondition(const QXmlAttributes &atts);
    AbstractNode *createSet(const QXmlAttributes &atts);
    void clearDocument();

    QStack<AbstractNode *> m_nodeStack;
    QString m_errorText;
    bool m_skipping = false;
    int m_skipDepth = 0;
    AbstractNode *m_root = nullptr;
    const ResourceNameTable &m_table;
};

} // namespace stree

QT_WARNING_POP
