#pragma once

#include <QtCore/QHash>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

class QMutex;

// Identifier of a resource or a resource type: one signed 32-bit value, 0 for
// "no id". Ids made inside this process (local ids) lie from 0x40000000 to
// 0x7FFFFFFF. Ordering compares the values as unsigned 32-bit numbers, so a
// negative id sorts after every non-negative one.
class OvId
{
public:
    OvId(int id = 0): m_id(id) {}

    int toInt() const { return m_id; }
    bool isNull() const { return m_id == 0; }
    QString toString() const { return QString::number(m_id); }

    // True from 0x3FFFFFFF upward (signed comparison); 0x3FFFFFFF itself is
    // never handed out.
    bool isLocal() const { return m_id >= 0x3FFFFFFF; }

    // The next local id, or 0 once 0x7FFFFFFF has been handed out. Any thread.
    static OvId nextLocalId();

    // The process-wide mutex of the local-id counter, made on first use;
    // null after process-exit tear-down.
    static QMutex *localIdMutex();

    // Places the counter so that the next id handed out is counter + 1; lets
    // tests reach the end of the local range without a billion calls.
    static void setLocalIdCounterForTest(int counter);
    static int localIdCounterForTest();

    friend bool operator==(OvId a, OvId b) { return a.m_id == b.m_id; }
    friend bool operator!=(OvId a, OvId b) { return a.m_id != b.m_id; }
    friend bool operator<(OvId a, OvId b) { return quint32(a.m_id) < quint32(b.m_id); }
    friend bool operator>(OvId a, OvId b) { return b < a; }
    friend bool operator<=(OvId a, OvId b) { return !(b < a); }
    friend bool operator>=(OvId a, OvId b) { return !(a < b); }

private:
    int m_id;
};

inline uint qHash(OvId id, uint seed = 0) { return ::qHash(id.toInt(), seed); }

Q_DECLARE_METATYPE(OvId)
