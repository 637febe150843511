#pragma once

#include <QtCore/QUrl>

// The central server's URLs that camera links are built on. The server
// connection code installs its accessors at start-up; until it does, both
// URLs are empty. Any thread.
namespace OvCentralServerUrls {

typedef QUrl (*Getter)();

// Either getter may be null (that URL is then empty).
void install(Getter defaultUrl, Getter publicUrl);

// The URL the program connects to (with its user information).
QUrl defaultUrl();
// The address under which users reach the central server; may be empty or on
// 127.0.0.1.
QUrl publicUrl();

} // namespace OvCentralServerUrls
