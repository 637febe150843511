/*
 * Checks how a criterion tests one property of a resource and answers with an operation: one given
 * for a match, another for a mismatch. A group asks its criteria from the last added to the first
 * until one answers something other than Next. An inner Accept or Reject is then turned into the
 * group's own match or mismatch operation, so an inner Reject need not come out as Reject. Groups
 * can also be built from a search pattern, which the table of patterns covers.
 */
#include <gtest/gtest.h>

#include "resource/ovresourcecriterion.h"
#include "support/messagecapture.h"
#include "support/resource_testresources.h"

namespace {

typedef OvResourceCriterion C;

// Builds a resource with just the properties the criteria look at. The search text is set
// directly, so a test decides exactly which words a search can find. The returned pointer owns the
// resource.
OvResourcePtr resourceWith(const QString &name, OvResource::Flags flags, const QString &search = QString(),
                           const QStringList &tags = QStringList())
{
    auto *r = new TestResource(name);
    r->setName(name);
    r->setFlags(flags);
    r->setTags(tags);
    r->setSearchStringForTest(search);
    return OvResourcePtr(r);
}

// Ignores its arguments and gives a fixed answer, which lets a test see how a custom function's
// answer is turned into the criterion's own operation.
C::Operation answerReject(const OvResourcePtr &, const QVariant &)
{
    return C::Reject;
}

} // namespace

TEST(ResourceCriterion, DefaultIsNullAndAnswersNext)
{
    const C criterion;
    EXPECT_TRUE(criterion.isNull());
    EXPECT_EQ(criterion.check(resourceWith("a", {})), C::Next);
}

TEST(ResourceCriterion, NullResourceGetsMismatch)
{
    // The mismatch operation is Reject and not the usual Next, so the answer below can only come
    // from the mismatch setting.
    const C criterion(QVariant("x"), C::Containment, "name", C::Accept, C::Reject);
    TestMessageCapture capture;
    EXPECT_EQ(criterion.check(OvResourcePtr()), C::Reject);
    EXPECT_TRUE(capture.contains("Unexpected null parameter 'resource'."));
}

TEST(ResourceCriterion, ContainmentOfTextListsAndBits)
{
    const OvResourcePtr camera = resourceWith("Camera", OvResource::Flags(0x2A0), QString(), {"Lobby", "cam"});
    EXPECT_EQ(C(QVariant("CAM"), C::Containment, "name").check(camera), C::Accept);
    EXPECT_EQ(C(QVariant("CAM"), C::Containment, "tags").check(camera), C::Accept);
    EXPECT_EQ(C(QVariant("door"), C::Containment, "tags").check(camera), C::Next);
    // For flags, containment means that all target bits are set: 0x2A0 has both 0x200 and 0x20 of
    // 0x220, while 0x200 alone lacks 0x20.
    EXPECT_EQ(C(0x220, "flags").check(camera), C::Accept);
    EXPECT_EQ(C(0x220, "flags").check(resourceWith("x", OvResource::Flags(0x200))), C::Next);
}

TEST(ResourceCriterion, EqualityRegExpAndCustom)
{
    const OvResourcePtr five = resourceWith("5", OvResource::Flags(5));
    EXPECT_EQ(C(QVariant("5"), C::Equality, "name").check(five), C::Accept);
    EXPECT_EQ(C(QVariant("5"), C::Equality, "flags").check(five), C::Accept) << "int property against text";
    EXPECT_EQ(C(QRegExp("[0-9]"), "name").check(five), C::Accept);
    EXPECT_EQ(C(QRegExp("[0-9]"), "name").check(resourceWith("55", {})), C::Next) << "whole text must match";
    // The function's Reject is not passed on; it selects the mismatch operation, given here as
    // Next.
    EXPECT_EQ(C(&answerReject, QVariant(), C::Accept, C::Next).check(five), C::Next) << "Reject means mismatch";
}

TEST(ResourceCriterion, SetTypeChecksAndAdjustsTarget)
{
    C criterion(QVariant("text"), C::Equality, "name");
    for (int bad: {6, -1}) {
        TestMessageCapture capture;
        // A type outside the enumeration is reported and dropped, and the criterion keeps the type
        // it had.
        criterion.setType(C::Type(bad));
        EXPECT_EQ(criterion.type(), C::Equality);
        EXPECT_TRUE(capture.contains(QString("Invalid resource criterion type '%1'.").arg(bad)));
    }
    // Switching to Group replaces the text target by a list of criteria, since a group can work
    // with nothing else. For the same reason the text set below is refused and the list stays.
    criterion.setType(C::Group);
    EXPECT_EQ(criterion.targetValue().userType(), qMetaTypeId<OvResourceCriterionList>());

    {
        TestMessageCapture capture;
        criterion.setTargetValue(QVariant("again"));
        EXPECT_EQ(criterion.targetValue().userType(), qMetaTypeId<OvResourceCriterionList>());
        EXPECT_TRUE(capture.contains("Criterion group expects its target value to be an instance of OvResourceCriterionList."));
    }

    C custom(&answerReject, QVariant());
    TestMessageCapture capture;
    // A null function is reported and does not change the type; the criterion can still be asked
    // and answers Next.
    custom.setCustomType(nullptr);
    EXPECT_TRUE(capture.contains("Unexpected NULL parameter 'function'."));
    EXPECT_EQ(custom.type(), C::Custom);
    EXPECT_EQ(custom.check(resourceWith("a", {})), C::Next);
}

TEST(ResourceCriterionGroup, EmptyGroupMismatchesAndAllNextGivesNext)
{
    OvResourceCriterionGroup group(C::Accept, C::Reject);
    const OvResourcePtr r = resourceWith("a", {});
    EXPECT_EQ(group.check(r), C::Reject);

    // This criterion doesn't match and answers Next, so the group runs out of criteria and uses
    // its next operation. Accept differs from the group's mismatch operation Reject, which shows
    // which of the two was used.
    group.addCriterion(C(QVariant("zzz"), C::Containment, "name", C::Accept, C::Next));
    group.setNextOperation(C::Accept);
    EXPECT_EQ(group.check(r), C::Accept);
}

TEST(ResourceCriterionGroup, LastAddedIsAskedFirstAndRemovable)
{
    OvResourceCriterionGroup group;
    // Both criteria match the same resource and differ only in their answer, so the group's result
    // shows which was asked first: b gives Accept, a would give Next.
    const C a(QVariant("a"), C::Containment, "name", C::Reject, C::Next);
    const C b(QVariant("a"), C::Containment, "name", C::Accept, C::Next);
    group.addCriterion(a);
    group.addCriterion(b);
    const OvResourcePtr r = resourceWith("a", {});
    EXPECT_EQ(group.check(r), C::Accept);
    EXPECT_TRUE(group.removeCriterion(b));
    EXPECT_FALSE(group.removeCriterion(b));
    EXPECT_EQ(group.check(r), C::Next) << "a rejects inside; the group's mismatch is Next";
    EXPECT_EQ(group.size(), 1);

    OvResourceCriterionGroup copy = group;
    copy.clear();
    EXPECT_EQ(group.size(), 1) << "copies are independent";
}

TEST(ResourceCriterionGroup, SearchPatterns)
{
    const OvResourcePtr axisCamera = resourceWith("front gate", OvResource::live, "camera axis front gate");
    const OvResourcePtr otherCamera = resourceWith("back door", OvResource::live, "camera other back door");
    const OvResourcePtr server = resourceWith("server", OvResource::server, "server box");

    struct Case { const char *pattern; bool axis; bool other; bool server; };
    // The rows show the pattern language. A backslash excludes: camera\axis finds cameras without
    // the word axis. A plus joins alternatives, and a space demands both words. A prefix limits
    // the search to one property, so type:other misses the camera that has "other" only in its
    // search text. An unknown prefix such as foo: is no obstacle, and box is still found in the
    // server's search text. The word live finds both cameras though neither search text contains
    // it.
    const Case cases[] = {
        {"", true, true, true},
        {"\"\"", false, false, false},
        {"type:camera", true, true, false},
        {"camera\\axis", false, true, false},
        {"name:front+name:door", true, true, false},
        {"foo:box", false, false, true},
        {"camera front", true, false, false},
        {"\"front door\"", false, false, false},
        {"live", true, true, false},
        {"type:other", false, false, false},
    };
    for (const Case &c: cases) {
        const OvResourceCriterionGroup group(QString::fromUtf8(c.pattern), C::Accept, C::Reject);
        EXPECT_EQ(group.check(axisCamera) == C::Accept, c.axis) << c.pattern;
        EXPECT_EQ(group.check(otherCamera) == C::Accept, c.other) << c.pattern;
        EXPECT_EQ(group.check(server) == C::Accept, c.server) << c.pattern;
    }
}

TEST(ResourceCriterion, AnyWordRegExp)
{
    const QRegExp regExp = ovAnyWordRegExp({"a.b", "c"});
    // The dot is escaped, so "axb" doesn't match a.b. The .* on both sides lets exactMatch find a
    // word anywhere in the text, and case is ignored, as A.B shows.
    EXPECT_EQ(regExp.pattern(), QString(".*(a\\.b|c).*"));
    EXPECT_TRUE(regExp.exactMatch("xxA.Byy"));
    EXPECT_FALSE(regExp.exactMatch("axb"));
}
