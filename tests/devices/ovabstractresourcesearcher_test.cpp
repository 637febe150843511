/*
 * Exercises the base classes for searchers that look for devices or files, through small
 * subclasses that record how they are called. A call to search() clears an earlier stop request,
 * runs the subclass's findResources() and hands back what it returns. The type check looks the id
 * up in a process-wide type pool before it compares manufacturers, and the file search passes a
 * list of paths through checkFile() and keeps those that give a resource.
 */
#include <gtest/gtest.h>

#include "devices/ovabstractresourcesearcher.h"
#include "support/devices_printers.h"

namespace {

class CountingSearcher: public OvAbstractResourceSearcher
{
public:
    OvResourcePtr createResource(OvId, const QMap<QString, QString> &) override { return {}; }
    QString manufacture() const override
    {
        ++manufactureCalls;
        return QStringLiteral("Halvern");
    }
    OvResourceList findResources() override
    {
        // Stores the stop flag as it stands in the middle of a search, which the caller could not
        // observe from outside.
        stopSeenBySearch = shouldStop();
        return {};
    }

    // Mutable because manufacture() is const but still has to count its calls.
    mutable int manufactureCalls = 0;
    // Starts as true, so reading false after a search proves both that findResources() ran and
    // that the flag was clear by then.
    bool stopSeenBySearch = true;
};

class NamedResource: public OvResource
{
public:
    explicit NamedResource(const QString &id): m_id(id) {}
    QString getUniqueId() const override { return m_id; }

private:
    QString m_id;
};

class SuffixFileSearcher: public OvAbstractFileResourceSearcher
{
public:
    OvResourcePtr createResource(OvId, const QMap<QString, QString> &) override { return {}; }
    QString manufacture() const override { return QStringLiteral("files"); }
    OvResourceList findResources() override { return checkFiles(getPathCheckList()); }
    OvResourcePtr checkFile(const QString &filename) const override
    {
        // A null resource means the file is not recognised, and checkFiles() leaves it out of the
        // result.
        if (!filename.endsWith(QLatin1String(".mkv")))
            return {};
        return OvResourcePtr(new NamedResource(filename));
    }
};

} // namespace

TEST(ResourceSearcher, FlagsAndStop)
{
    CountingSearcher searcher;
    EXPECT_TRUE(searcher.shouldBeUsed());
    EXPECT_FALSE(searcher.isLocal());
    EXPECT_FALSE(searcher.shouldStop());
    searcher.setShouldBeUsed(false);
    searcher.setLocal(true);
    EXPECT_FALSE(searcher.shouldBeUsed());
    EXPECT_TRUE(searcher.isLocal());

    searcher.pleaseStop();
    EXPECT_TRUE(searcher.shouldStop());
    searcher.search();
    EXPECT_FALSE(searcher.stopSeenBySearch) << "a stop before the search does not cancel it";
    EXPECT_FALSE(searcher.shouldStop());
}

TEST(ResourceSearcher, TypeSupportByExactManufacturer)
{
    // The two types differ in id and in the case of one letter of the manufacturer, so the refusal
    // of 502 can only come from a case-sensitive comparison.
    OvResourceTypePtr exact(new OvResourceType());
    exact->setId(501);
    exact->setName(QStringLiteral("Cam"));
    exact->setManufacture(QStringLiteral("Halvern"));
    OvResourceTypePtr otherCase(new OvResourceType());
    otherCase->setId(502);
    otherCase->setName(QStringLiteral("Cam"));
    otherCase->setManufacture(QStringLiteral("halvern"));
    OvResourceTypePool::instance()->replaceResourceTypeList({exact, otherCase});

    CountingSearcher searcher;
    EXPECT_FALSE(searcher.isResourceTypeSupported(OvId(999)));
    EXPECT_EQ(searcher.manufactureCalls, 0) << "an unknown type is refused before asking";
    EXPECT_TRUE(searcher.isResourceTypeSupported(OvId(501)));
    EXPECT_FALSE(searcher.isResourceTypeSupported(OvId(502)));
    // The type pool is shared by the whole process, so it is emptied to keep these types out of
    // later tests.
    OvResourceTypePool::instance()->replaceResourceTypeList({});
}

TEST(ResourceSearcher, FileSearcherKeepsRecognisedFilesInOrder)
{
    SuffixFileSearcher searcher;
    EXPECT_TRUE(searcher.checkFiles({}).isEmpty());
    EXPECT_TRUE(searcher.checkFiles({QStringLiteral("a.txt"), QStringLiteral("b.jpg")}).isEmpty());

    // z comes before b on purpose: a searcher that sorted its results would fail the order checks
    // below.
    searcher.setPathCheckList({QStringLiteral("z.mkv"), QStringLiteral("a.txt"), QStringLiteral("b.mkv")});
    EXPECT_EQ(searcher.getPathCheckList().size(), 3);
    const OvResourceList found = searcher.search();
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0]->getUniqueId(), QStringLiteral("z.mkv"));
    EXPECT_EQ(found[1]->getUniqueId(), QStringLiteral("b.mkv"));
}
