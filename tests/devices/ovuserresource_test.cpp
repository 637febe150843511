/*
 * Checks a user resource's defaults, its email signal, what an update copies, and that its
 * password stays out of texts and the log. Signals are counted with QSignalSpy, and an update is
 * given as a second user object with the newer values.
 */
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

#include "devices/ovuserresource.h"
#include "support/messagecapture.h"
#include "support/devices_printers.h"

namespace {

// Every user made here has the same guid and name, so two of them differ only in what a test sets
// afterwards.
OvUserResourcePtr makeUser()
{
    OvUserResourcePtr user(new OvUserResource());
    user->setGuid(QStringLiteral("{user-1}"));
    user->setName(QStringLiteral("alice"));
    return user;
}

} // namespace

TEST(UserResource, NewUserDefaults)
{
    OvUserResource user;
    EXPECT_EQ(user.getStatus(), OvResource::Online);
    EXPECT_EQ(int(user.flags()), OvResource::user | OvResource::remote);
    EXPECT_EQ(user.getPermissions(), 0u);
    EXPECT_FALSE(user.isAdmin());
    // The unique id is the guid itself, so it is empty until a guid is set.
    EXPECT_TRUE(user.getUniqueId().isEmpty());
    user.setGuid(QStringLiteral("{g}"));
    EXPECT_EQ(user.getUniqueId(), QStringLiteral("{g}"));
}

TEST(UserResource, EmailIsTrimmedAndAnnouncedOnlyWhenChanged)
{
    OvUserResourcePtr user = makeUser();
    QSignalSpy changed(user.data(), &OvUserResource::emailChanged);

    user->setEmail(QStringLiteral("  a@example.org\t"));
    EXPECT_EQ(user->getEmail(), QStringLiteral("a@example.org"));
    ASSERT_EQ(changed.count(), 1);
    // The signal carries a shared pointer to the user, so the user has to be owned by one, as
    // makeUser() does.
    EXPECT_EQ(changed[0][0].value<OvUserResourcePtr>(), user);

    // Spaces are cut off before the comparison, so neither spelling counts as a change.
    user->setEmail(QStringLiteral(" a@example.org "));
    user->setEmail(QStringLiteral("a@example.org"));
    EXPECT_EQ(changed.count(), 1);
}

TEST(UserResource, UpdateCopiesCredentialsAndAnnouncesOnlyEmail)
{
    OvUserResourcePtr user = makeUser();
    user->setEmail(QStringLiteral("a@example.org"));
    QSignalSpy changed(user.data(), &OvUserResource::emailChanged);

    OvUserResourcePtr newer = makeUser();
    newer->setPassword(QStringLiteral("s3cret"));
    // Needs 40 bits, so a copy through a 32-bit type would lose the top digits.
    newer->setPermissions(0xF0F0F0F0F0ull);
    newer->setAdmin(true);
    newer->setEmail(QStringLiteral("a@example.org"));
    user->update(newer);
    EXPECT_EQ(user->getPassword(), QStringLiteral("s3cret"));
    EXPECT_EQ(user->getPermissions(), 0xF0F0F0F0F0ull);
    EXPECT_TRUE(user->isAdmin());
    EXPECT_EQ(changed.count(), 0) << "a password and rights update emits nothing of the user's own";

    newer->setEmail(QStringLiteral("b@example.org"));
    user->update(newer);
    EXPECT_EQ(user->getEmail(), QStringLiteral("b@example.org"));
    EXPECT_EQ(changed.count(), 1);
}

TEST(UserResource, PasswordStaysOutOfTextsAndLog)
{
    // Set up before the users exist, so that whatever they log from creation on is captured.
    TestMessageCapture capture(TestMessageCapture::AllMessages);
    OvUserResourcePtr user = makeUser();
    user->setPassword(QStringLiteral("hunter2-secret"));
    OvUserResourcePtr newer = makeUser();
    // Both passwords contain "secret", so one search finds the old and the new one.
    newer->setPassword(QStringLiteral("hunter3-secret"));
    user->update(newer);

    EXPECT_FALSE(user->toString().contains(QStringLiteral("secret")));
    EXPECT_FALSE(user->toSearchString().contains(QStringLiteral("secret")));
    EXPECT_FALSE(capture.all().contains(QStringLiteral("secret")));
}
