/*
 * Keeps two accessor pointers in atomics and calls the matching one on each request, so no URL is
 * cached here.
 */
#include "business/ovcentralserverurls.h"

#include <atomic>

namespace {

std::atomic<OvCentralServerUrls::Getter> g_defaultUrl{nullptr};
std::atomic<OvCentralServerUrls::Getter> g_publicUrl{nullptr};

QUrl call(const std::atomic<OvCentralServerUrls::Getter> &getter)
{
    // One load, so the pointer tested for null is the one called.
    const OvCentralServerUrls::Getter function = getter.load();
    return function ? function() : QUrl();
}

} // namespace

void OvCentralServerUrls::install(Getter defaultUrl, Getter publicUrl)
{
    g_defaultUrl.store(defaultUrl);
    g_publicUrl.store(publicUrl);
}

QUrl OvCentralServerUrls::defaultUrl()
{
    return call(g_defaultUrl);
}

QUrl OvCentralServerUrls::publicUrl()
{
    return call(g_publicUrl);
}
