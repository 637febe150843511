#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAddressEntry>

// A snapshot of the machine's network state: its address entries and, per
// interface name, three addresses. Copies share their data until one changes
// (both members are implicitly shared).
class TpNetState
{
public:
    struct AddressRecord
    {
        QHostAddress first;
        QHostAddress second;
        QHostAddress third;
    };

    QList<QNetworkAddressEntry> addressEntries;
    QMap<QString, AddressRecord> records;
};
