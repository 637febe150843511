/*
 * Holds the parts of serialization that do not depend on a wire format: the exception types, the
 * choice of a writer for one resource, and the motion-region text. The choice goes by dynamic cast
 * to a virtual writer, so the derived format produces the bytes. The region helpers pass straight
 * through to free functions of the same names, which do the parsing and writing.
 */
#include "api/serializer/ovapiserializer.h"

#include "api/serializer/ovmotionregiontext.h"

OvException::OvException(const QString &message): m_message(message)
{
}

OvException::~OvException() = default;

QString OvException::message() const
{
    return m_message;
}

const char *OvException::what() const noexcept
{
    // A separate flag is needed because an empty message converts to empty bytes, which would look
    // like a conversion not yet done.
    if (!m_whatCached) {
        m_what = message().toLocal8Bit();
        m_whatCached = true;
    }
    return m_what.constData();
}

OvSerializationException::OvSerializationException(const QString &message): OvException(message)
{
}

void OvApiSerializer::serialize(const OvResourcePtr &resource, QByteArray &data)
{
    try {
        // A null resource fails each cast in turn, so the chain ends without calling a writer.
        if (const OvVirtualCameraResourcePtr camera = resource.dynamicCast<OvVirtualCameraResource>())
            serializeCamera(camera, data);
        else if (const OvMediaServerResourcePtr server = resource.dynamicCast<OvMediaServerResource>())
            serializeServer(server, data);
        else if (const OvUserResourcePtr user = resource.dynamicCast<OvUserResource>())
            serializeUser(user, data);
        else if (const OvLayoutResourcePtr layout = resource.dynamicCast<OvLayoutResource>())
            serializeLayout(layout, data);
    } catch (const std::exception &e) {
        qCritical("OvApiSerializer::serialize(): Exception caught. Message: %s", e.what());
    }
}

QString OvApiSerializer::serializeMotionRegion(const OvMotionRegion &region)
{
    // The leading "::" picks the free function; without it the name would find this member and
    // recurse without end.
    return ::serializeMotionRegion(region);
}

QString OvApiSerializer::serializeMotionRegionList(const QList<OvMotionRegion> &regions)
{
    return ::serializeMotionRegionList(regions);
}

void OvApiSerializer::parseMotionRegion(OvMotionRegion &region, const QString &text)
{
    ::parseMotionRegion(region, text);
}

void OvApiSerializer::parseMotionRegionList(QList<OvMotionRegion> &regions, const QString &text)
{
    regions = ::parseMotionRegionList(text);
}

QString OvApiSerializer::serializeRegion(const QRegion &region)
{
    return ::serializeRegion(region);
}

QString OvApiSerializer::serializeRegionList(const QList<QRegion> &regions)
{
    return ::serializeRegionList(regions);
}

void OvApiSerializer::parseRegion(QRegion &region, const QString &text)
{
    ::parseRegion(region, text);
}

void OvApiSerializer::parseRegionList(QList<QRegion> &regions, const QString &text)
{
    regions = ::parseRegionList(text);
}
