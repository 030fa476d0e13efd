/*
 * Exercises the file, XML, link, process and address helpers against real temporary files and a
 * real child process. Opening a link is the exception: a replacement opener records the URL, so no
 * browser starts. Many tests are tables whose rows give an input and the state expected
 * afterwards, and failures are checked as closely as successes, since callers depend on what is
 * left behind. writeFile() and readFile() set up and inspect the files.
 */
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include "platform/desktop/Desktop.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// The file is closed on return, so its content is complete for whoever opens it next. The ASSERT
// leaves this helper, not the test that called it.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// The marker keeps a file that cannot be opened apart from an empty one. A directory cannot be
// opened as a file either, so it gives the marker too.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The rows cover a free target, an existing one with and without leave to replace it, and one that
// cannot be removed. In the refused cases the source must survive. In the last row "<missing>"
// means that the target is still the directory, which has a folder inside so that a plain removal
// fails.
TEST(ReplaceFile, MovesOnlyWhenAllowed)
{
    const struct
    {
        bool targetExists;
        bool targetIsBusyDir;
        bool removeExisting;
        const char* target;
        const char* source;
    } cases[] = {
        {false, false, false, "new", "<missing>"},
        {false, false, true, "new", "<missing>"},
        {true, false, false, "old", "new"},
        {true, false, true, "new", "<missing>"},
        {true, true, true, "<missing>", "new"}, // the target cannot go: both stay
    };
    for (const auto& c : cases)
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        const QString source = dir.filePath(QStringLiteral("source"));
        writeFile(source, "new");
        if (c.targetIsBusyDir)
        {
            ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/inside")));
        }
        else if (c.targetExists)
            writeFile(target, "old");
        replaceFile(target, source, c.removeExisting);
        EXPECT_EQ(readFile(target), QByteArray(c.target));
        EXPECT_EQ(readFile(source), QByteArray(c.source));
    }
}

// The order matters: "a/b" fails first because its parent is not there, and the same path succeeds
// at the end, once "a" exists. makeDirectory() treats an existing folder as failure,
// ensureDirectory() as success. The mask 0x0077 checks that group and others get no rights.
TEST(Directories, MakeOneLevelEnsureExisting)
{
    QTemporaryDir dir;
    EXPECT_FALSE(makeDirectory(dir.filePath(QStringLiteral("a/b"))));
    EXPECT_TRUE(makeDirectory(dir.filePath(QStringLiteral("a"))));
    EXPECT_EQ(QFile::permissions(dir.filePath(QStringLiteral("a"))) & 0x0077, 0);
    EXPECT_FALSE(makeDirectory(dir.filePath(QStringLiteral("a"))));
    EXPECT_TRUE(ensureDirectory(dir.filePath(QStringLiteral("a"))));
    EXPECT_TRUE(ensureDirectory(dir.filePath(QStringLiteral("a/b"))));
}

TEST(FileMatchesMd5, ComparesDigestsInEitherCase)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f"));
    writeFile(path, QByteArray(10000, 'x') + "tail");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex());
    EXPECT_TRUE(fileMatchesMd5(path, digest));
    EXPECT_TRUE(fileMatchesMd5(path, digest.toUpper()));
    // A well-formed but wrong digest, an empty one and a file that is not there all count as a
    // mismatch; an empty digest does not mean that there is nothing to compare.
    EXPECT_FALSE(fileMatchesMd5(path, QString(32, QLatin1Char('0'))));
    EXPECT_FALSE(fileMatchesMd5(path, QString()));
    EXPECT_FALSE(fileMatchesMd5(dir.filePath(QStringLiteral("missing")), digest));
}

TEST(LoadXmlFile, MissingMalformedAndGood)
{
    QTemporaryDir dir;
    QDomDocument doc;
    EXPECT_FALSE(loadXmlFile(dir.filePath(QStringLiteral("none.xml")), doc));
    writeFile(dir.filePath(QStringLiteral("bad.xml")), "<a><b></a>");
    EXPECT_FALSE(loadXmlFile(dir.filePath(QStringLiteral("bad.xml")), doc));
    writeFile(dir.filePath(QStringLiteral("good.xml")), "<a><b x=\"1\"/></a>");
    ASSERT_TRUE(loadXmlFile(dir.filePath(QStringLiteral("good.xml")), doc));
    EXPECT_EQ(doc.documentElement().firstChildElement().attribute(QStringLiteral("x")),
              QStringLiteral("1"));
}

TEST(ExternalLinks, OnlyWebAndMailSchemesLeaveTheProgram)
{
    const struct
    {
        const char* link;
        bool allowed;
    } cases[] = {
        {"http://example.org/a?b=c", true},
        {"https://example.org", true},
        {"HTTP://EXAMPLE.ORG", true},
        {"mailto:bob@example.org", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"data:text/html,<script>x</script>", false},
        {"ftp://example.org", false},
        {"vemvoxto:alice", false},
        {"http:///nohost", false},
        {"mailto:", false},
        {"", false},
    };
    QList<QUrl> opened;
    // Returning true makes each open look successful, so a false from shellOpen() comes from its
    // own decision.
    vx::platform::setUrlOpenerForTesting([&](const QUrl& url) {
        opened << url;
        return true;
    });
    for (const auto& c : cases)
    {
        EXPECT_EQ(isSafeExternalLink(QString::fromUtf8(c.link)), c.allowed) << c.link;
        opened.clear();
        EXPECT_EQ(shellOpen(QString::fromUtf8(c.link), LinkOrigin::Outside), c.allowed) << c.link;
        EXPECT_EQ(opened.size(), c.allowed ? 1 : 0) << c.link;
    }
    opened.clear();
    // Without the Outside origin a plain path is accepted and becomes a file URL, space included;
    // "/etc/passwd" above was refused as coming from outside.
    EXPECT_TRUE(shellOpen(QStringLiteral("/tmp/some file.txt")));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl::fromLocalFile(QStringLiteral("/tmp/some file.txt")));
    // The opener refers to the local list `opened`, so it must not stay installed after this test.
    vx::platform::setUrlOpenerForTesting(nullptr);
}

TEST(ShellOpenWith, StartsAProgramWithItsArgumentsAsGiven)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString script = dir.filePath(QStringLiteral("tool.sh"));
    // The script prints each argument in brackets, which shows where one ends. It writes to a
    // temporary name and renames it when done, so the wait below cannot find a half-written
    // result.
    writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.out.tmp\"\n"
                      "mv \"$0.out.tmp\" \"$0.out\"\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A shell in between would split "a b", run what follows the ';' and expand $HOME. The
    // expected output has all three unchanged, each as one argument.
    ASSERT_TRUE(shellOpenWith(script, {QStringLiteral("a b"), QStringLiteral("; rm -rf x"),
                                       QStringLiteral("$HOME")}));
    const QString result = script + QStringLiteral(".out");
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(result); }, 10000));
    EXPECT_EQ(readFile(result), QByteArray("[a b][; rm -rf x][$HOME]"));
    EXPECT_FALSE(shellOpenWith(dir.filePath(QStringLiteral("missing")), {}));
}

TEST(ResolveHostAddress, LiteralsWithoutAskingTheResolver)
{
    EXPECT_EQ(resolveHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.1")));
    int error = 0;
    // The IPv6 literal yields a null address and an error code. `error` is set back to 0 before
    // the empty name, so that the old code cannot satisfy the second check.
    EXPECT_TRUE(resolveHostAddress(QStringLiteral("::1"), &error).isNull());
    EXPECT_NE(error, 0);
    error = 0;
    EXPECT_TRUE(resolveHostAddress(QString(), &error).isNull());
    EXPECT_NE(error, 0);
}

} // namespace
