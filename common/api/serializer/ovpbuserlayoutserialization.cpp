// The user and layout messages of the protobuf serializer.
#include "api/proto/layout.pb.h"
#include "api/proto/ovpbhelpers.h"
#include "api/proto/resource.pb.h"
#include "api/proto/user.pb.h"
#include "api/serializer/ovapipbserializer.h"
#include "api/serializer/ovapipbserializer_p.h"

using namespace OvPbSerialization;

void OvApiPbSerializer::parseUsers(OvUserResourceList &users, const PbList<pb::Resource> &pbResources)
{
    // Hands over the single-user reader itself, with no lambda, because reading a user needs no
    // factory or cache.
    parseEach(users, pbResources, &OvApiPbSerializer::parseUser);
}

OvUserResourcePtr OvApiPbSerializer::parseUser(const pb::Resource &pbResource)
{
    // The password is never read: the central server keeps it.
    const pb::User &pbUser = pbResource.GetExtension(pb::User::resource);
    const OvUserResourcePtr user(new OvUserResource());
    // Without an id in the message the user keeps the one it was constructed with, so a missing id
    // is not mistaken for the field's default number.
    if (pbResource.has_id())
        user->setId(pbResource.id());
    user->setName(fromUtf8(pbResource.name()));
    user->setAdmin(pbUser.isadmin());
    user->setPermissions(pbUser.rights());
    user->setGuid(fromUtf8(pbResource.guid()));
    // An absent email leaves the new user's value alone; an empty one that was sent is set.
    if (pbUser.has_email())
        user->setEmail(fromUtf8(pbUser.email()));
    return user;
}

void OvApiPbSerializer::fillUser(pb::Resource &pbResource, const OvUserResourcePtr &user)
{
    pbResource.set_type(pb::Resource_Type_User);
    // A user that has no id yet is sent without the field, which parseUser can tell apart from a
    // real number.
    if (!user->getId().isNull())
        pbResource.set_id(user->getId().toInt());
    pbResource.set_name(toUtf8(user->getName()));
    pbResource.set_guid(toUtf8(user->getGuid()));

    pb::User &pbUser = *pbResource.MutableExtension(pb::User::resource);
    // The password travels in this direction only, since parseUser leaves it out.
    ovSetUserPassword(&pbUser, user->getPassword());
    pbUser.set_rights(user->getPermissions());
    pbUser.set_isadmin(user->isAdmin());
    pbUser.set_email(toUtf8(user->getEmail()));
}

void OvApiPbSerializer::parseLayouts(OvLayoutResourceList &layouts, const PbList<pb::Resource> &pbResources)
{
    // As with users, the single reader is passed on directly, so each layout is read as
    // parseLayout does it.
    parseEach(layouts, pbResources, &OvApiPbSerializer::parseLayout);
}

namespace {

// Copies with an explicit length, so zero bytes inside are kept and the result does not depend on
// the message any more.
QByteArray bytesOf(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

// Builds the item by value from one message. An unreadable uuid does not fail here: QUuid turns it
// into a null one.
OvLayoutItemData parseLayoutItem(const pb::Layout_Item &pbItem)
{
    OvLayoutItemData item;
    item.resourceId = pbItem.resource().id();
    item.resourcePath = fromUtf8(pbItem.resource().path());
    item.uuid = QUuid(fromUtf8(pbItem.uuid()));
    item.flags = pbItem.flags();
    // Each edge setter leaves the opposite edge where it is, so the four can be set in any order.
    item.geometry.setLeft(pbItem.left());
    item.geometry.setTop(pbItem.top());
    item.geometry.setRight(pbItem.right());
    item.geometry.setBottom(pbItem.bottom());
    item.rotation = pbItem.rotation();
    item.contrastParams = OvContrastParams::deserialize(bytesOf(pbItem.contrastparams()));
    item.dewarpingParams = DewarpingParams::deserialize(bytesOf(pbItem.dewarpingparams()));
    if (pbItem.has_zoomtargetuuid())
        item.zoomTargetUuid = QUuid(fromUtf8(pbItem.zoomtargetuuid()));
    // The zoom rectangle is taken whole or not at all. With only three edges sent, the fourth
    // would silently be protobuf's default and give a rectangle nobody chose, so the item keeps
    // its initial one.
    if (pbItem.has_zoomleft() && pbItem.has_zoomtop() && pbItem.has_zoomright() && pbItem.has_zoombottom()) {
        item.zoomRect.setLeft(pbItem.zoomleft());
        item.zoomRect.setTop(pbItem.zoomtop());
        item.zoomRect.setRight(pbItem.zoomright());
        item.zoomRect.setBottom(pbItem.zoombottom());
    }
    return item;
}

// Fills a freshly added item message from the item's data. The path is written in any case, the id
// only under the condition below.
void fillLayoutItem(pb::Layout_Item &pbItem, const OvLayoutItemData &item)
{
    pb::Layout_Item_Resource *resource = pbItem.mutable_resource();
    resource->set_path(toUtf8(item.resourcePath));
    // Ids this program handed out itself mean nothing to the central server.
    if (!item.resourceId.isNull() && !item.resourceId.isLocal())
        resource->set_id(item.resourceId.toInt());
    pbItem.set_uuid(toUtf8(item.uuid.toString()));
    pbItem.set_flags(item.flags);
    pbItem.set_left(item.geometry.left());
    pbItem.set_top(item.geometry.top());
    pbItem.set_right(item.geometry.right());
    pbItem.set_bottom(item.geometry.bottom());
    pbItem.set_rotation(item.rotation);
    // Held in a local because the setter gets a bare pointer and a length; the array has to live
    // until the setter has copied it.
    const QByteArray contrast = item.contrastParams.serialize();
    pbItem.set_contrastparams(contrast.constData(), size_t(contrast.size()));
    const QByteArray dewarping = item.dewarpingParams.serialize();
    pbItem.set_dewarpingparams(dewarping.constData(), size_t(dewarping.size()));
    // Without a zoom target this writes the text of a null uuid, which parseLayoutItem reads back
    // as null.
    pbItem.set_zoomtargetuuid(toUtf8(item.zoomTargetUuid.toString()));
    // Writes all four edges even for an empty rectangle, because the reader ignores the zoom
    // unless each of them is present.
    pbItem.set_zoomleft(item.zoomRect.left());
    pbItem.set_zoomtop(item.zoomRect.top());
    pbItem.set_zoomright(item.zoomRect.right());
    pbItem.set_zoombottom(item.zoomRect.bottom());
}

} // namespace

// Id and guid are set only when sent, so the new layout otherwise keeps its own. The remaining
// fields are set without a test and take protobuf's default when absent.
OvLayoutResourcePtr OvApiPbSerializer::parseLayout(const pb::Resource &pbResource)
{
    const OvLayoutResourcePtr layout(new OvLayoutResource());
    const pb::Layout &pbLayout = pbResource.GetExtension(pb::Layout::resource);

    if (pbResource.has_id())
        layout->setId(pbResource.id());
    if (pbResource.has_guid())
        layout->setGuid(fromUtf8(pbResource.guid()));
    layout->setParentId(pbResource.parentid());
    layout->setName(fromUtf8(pbResource.name()));
    layout->setCellAspectRatio(pbLayout.cellaspectratio());
    layout->setCellSpacing(QSizeF(pbLayout.cellspacingwidth(), pbLayout.cellspacingheight()));
    layout->setUserCanEdit(pbLayout.usercanedit());
    layout->setBackgroundImageFilename(fromUtf8(pbLayout.backgroundimagefilename()));
    layout->setBackgroundSize(QSize(pbLayout.backgroundwidth(), pbLayout.backgroundheight()));
    layout->setBackgroundOpacity(pbLayout.backgroundopacity());
    layout->setLocked(pbLayout.locked());

    // The items are collected first and set in one call. A message without items skips that call,
    // and the layout keeps its initial state.
    if (pbLayout.item_size() > 0) {
        OvLayoutItemDataList items;
        items.reserve(pbLayout.item_size());
        for (const pb::Layout_Item &pbItem: pbLayout.item())
            items.append(parseLayoutItem(pbItem));
        layout->setItems(items);
    }
    return layout;
}

// The layout must not be null. The items are appended to the message, so filling the same message
// twice would double them.
void OvApiPbSerializer::fillLayout(pb::Resource &pbResource, const OvLayoutResourcePtr &layout)
{
    pbResource.set_type(pb::Resource_Type_Layout);
    pbResource.set_parentid(layout->getParentId().toInt());
    pbResource.set_name(toUtf8(layout->getName()));
    pbResource.set_guid(toLatin1(layout->getGuid()));

    pb::Layout &pbLayout = *pbResource.MutableExtension(pb::Layout::resource);
    pbLayout.set_cellaspectratio(layout->cellAspectRatio());
    const QSizeF spacing = layout->cellSpacing();
    pbLayout.set_cellspacingwidth(spacing.width());
    pbLayout.set_cellspacingheight(spacing.height());
    pbLayout.set_usercanedit(layout->userCanEdit());
    pbLayout.set_backgroundimagefilename(toUtf8(layout->backgroundImageFilename()));
    const QSize background = layout->backgroundSize();
    pbLayout.set_backgroundwidth(background.width());
    pbLayout.set_backgroundheight(background.height());
    pbLayout.set_backgroundopacity(layout->backgroundOpacity());
    pbLayout.set_locked(layout->locked());

    // A copy held for the whole loop, so what is iterated does not depend on the layout's own
    // container.
    const OvLayoutItemDataMap items = layout->getItems();
    for (const OvLayoutItemData &item: items)
        fillLayoutItem(*pbLayout.add_item(), item);
}
