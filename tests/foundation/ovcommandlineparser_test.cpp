/*
 * Checks how OvCommandLineParser picks known options out of argc and argv, records their values
 * and writes them to bound variables. The parsing tests register parameters first, parse a vector
 * built by Args, then compare the return value, the bound variable, parser.value() and the
 * arguments that remain. Parsing edits argc and the pointer array in place, so Args holds both and
 * kept() reads them afterwards. Other checks cover a shared short name, implied values that need
 * conversion, and the printed help.
 */
#include <QtCore/QTextStream>

#include <gtest/gtest.h>

#include <vector>

#include "foundation/ovcommandlineparser.h"

namespace {

// Owns argument strings for a char** vector.
struct Args
{
    explicit Args(std::initializer_list<const char *> list)
    {
        for (const char *a: list)
            storage.emplace_back(a);
        // Pointers are taken in a second pass, once storage has stopped growing. Taken in the
        // first loop, they could dangle when the vector reallocates and moves its strings.
        for (auto &s: storage)
            argv.push_back(&s[0]);
        argc = int(argv.size());
    }
    // Reads argc as parse() left it, so pointers beyond the reduced count are ignored.
    QStringList kept() const
    {
        QStringList r;
        for (int i = 0; i < argc; ++i)
            r << QString::fromLatin1(argv[i]);
        return r;
    }
    std::vector<std::string> storage;
    std::vector<char *> argv;
    int argc = 0;
};

} // namespace

TEST(OvCommandLineParser, LogLevelFormsSetTargetAndAreRemoved)
{
    struct Case
    {
        std::initializer_list<const char *> args;
        const char *expected;
    };
    // The four forms cover a value in the next argument, a value after the equals sign, an empty
    // value, and a second equals sign, which ends the value: "a=b" yields "a".
    const Case cases[] = {
        {{"prog", "--log-level", "DEBUG", "exec"}, "DEBUG"},
        {{"prog", "--log-level=DEBUG", "exec"}, "DEBUG"},
        {{"prog", "--log-level=", "exec"}, ""},
        {{"prog", "--log-level=a=b", "exec"}, "a"},
    };
    for (const Case &c: cases) {
        // A starting text that no case expects, so the empty-value case proves that the target was
        // really written.
        QString level = QStringLiteral("unset");
        OvCommandLineParser parser;
        parser.addParameter(&level, "--log-level", nullptr, QString());
        Args args(c.args);
        QString errors;
        QTextStream err(&errors);
        EXPECT_TRUE(parser.parse(args.argc, args.argv.data(), &err));
        EXPECT_EQ(level, QLatin1String(c.expected));
        EXPECT_EQ(args.kept(), QStringList({QStringLiteral("prog"), QStringLiteral("exec")}));
        EXPECT_EQ(parser.value("--log-level").toString(), QLatin1String(c.expected));
        EXPECT_TRUE(errors.isEmpty());
    }
}

TEST(OvCommandLineParser, MissingValueAtEndWritesBothLinesAndFails)
{
    QString level = QStringLiteral("unset");
    OvCommandLineParser parser;
    parser.addParameter(&level, "--log-level", nullptr, QString());
    Args args({"prog", "install", "--log-level"});
    QString errors;
    QTextStream err(&errors);
    EXPECT_FALSE(parser.parse(args.argc, args.argv.data(), &err));
    err.flush();
    // The option is removed even though its value is missing, which takes argc from 3 to 2.
    EXPECT_EQ(args.argc, 2);
    EXPECT_EQ(args.kept(), QStringList({QStringLiteral("prog"), QStringLiteral("install")}));
    EXPECT_EQ(level, QStringLiteral("unset"));
    EXPECT_EQ(errors, QStringLiteral("No value provided for the '--log-level' argument.\n"
                                     "Invalid value for '--log-level' argument - expected QString, provided ''.\n"));
}

TEST(OvCommandLineParser, BoolDefaultImpliedValueAndConversionErrors)
{
    OvCommandLineParser parser;
    parser.addParameter(QMetaType::Bool, "--flag", "-f", QStringLiteral("a flag"));
    int number = 5;
    parser.addParameter(&number, "--n", nullptr, QString());

    // A bare "-f" yields true for the bool parameter, and the value is found under the long name.
    // "other=1" matches no parameter and stays in place.
    Args alone({"prog", "-f", "other=1"});
    EXPECT_TRUE(parser.parse(alone.argc, alone.argv.data(), static_cast<QTextStream *>(nullptr)));
    EXPECT_EQ(parser.value("--flag"), QVariant(true));
    EXPECT_EQ(alone.kept(), QStringList({QStringLiteral("prog"), QStringLiteral("other=1")}));
    // A registered parameter that was not given has an invalid value; the next check shows the
    // fallback argument being returned for an unregistered name.
    EXPECT_FALSE(parser.value("--n").isValid());
    EXPECT_EQ(parser.value("--missing", 7), QVariant(7));

    // "--n x" fails to convert and makes parse() return false, yet parsing goes on: "--n=9" is
    // still recorded. The parser is reused, so "--flag=false" also has to replace the true from
    // the first parse.
    Args explicitFalse({"prog", "--flag=false", "--n", "x", "--n=9"});
    QString errors;
    QTextStream err(&errors);
    EXPECT_FALSE(parser.parse(explicitFalse.argc, explicitFalse.argv.data(), &err));
    err.flush();
    EXPECT_EQ(parser.value("--flag"), QVariant(false));
    // After the first failure values are still recorded but targets stay untouched.
    EXPECT_EQ(parser.value("--n"), QVariant(9));
    EXPECT_EQ(number, 5);
    EXPECT_EQ(errors, QStringLiteral("Invalid value for '--n' argument - expected int, provided 'x'.\n"));

    int zero = 0;
    // With a count of zero the null argv must not be dereferenced, and having nothing to parse
    // counts as success.
    EXPECT_TRUE(parser.parse(zero, nullptr, static_cast<QTextStream *>(nullptr)));
    EXPECT_EQ(zero, 0);
}

TEST(OvCommandLineParser, DuplicateNameKeepsFirstMappingAndImpliedTypeIsChecked)
{
    OvCommandLineParser parser;
    // Both parameters claim "-x". The first registration keeps it, so the value goes to "--a" and
    // "--b" stays unset.
    parser.addParameter(QMetaType::QString, "--a", "-x", QString(), QVariant());
    parser.addParameter(QMetaType::QString, "--b", "-x", QString(), QVariant());
    Args args({"prog", "-x", "v"});
    EXPECT_TRUE(parser.parse(args.argc, args.argv.data(), static_cast<QTextStream *>(nullptr)));
    EXPECT_EQ(parser.value("--a").toString(), QStringLiteral("v"));
    EXPECT_FALSE(parser.value("--b").isValid());

    // An implied value is converted to the parameter's type: "zz" cannot become a QPoint and is
    // dropped, while "12" below becomes the int 12.
    const OvCommandLineParameter p(QMetaType::QPoint, "--p", nullptr, QString(), QVariant(QStringLiteral("zz")));
    EXPECT_FALSE(p.impliedValue().isValid());
    const OvCommandLineParameter q(QMetaType::Int, "--q", nullptr, QString(), QVariant(QStringLiteral("12")));
    EXPECT_EQ(q.impliedValue(), QVariant(12));
}

TEST(OvCommandLineParser, PrintAlignsNamesRight)
{
    OvCommandLineParser parser;
    parser.addParameter(QMetaType::QString, "--log-level", "-l", QStringLiteral("level"));
    parser.addParameter(QMetaType::Bool, "--v", nullptr, QStringLiteral("verbose"));
    QString out;
    QTextStream s(&out);
    parser.print(s);
    s.flush();
    // Short names fill a column of 2 and long names one of 11. "--v" therefore follows 11 spaces:
    // 2 for the absent short name, 1 separator and 8 of padding.
    EXPECT_EQ(out, QStringLiteral("-l --log-level level\n           --v verbose\n"));
}
