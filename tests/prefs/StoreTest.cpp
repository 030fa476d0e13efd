/*
 * Runs the INI store (CR7VRegistry) and the XML store (XMLPreference) through the
 * RegistryInterface they share, then checks what is particular to each. The StoreTest cases run
 * once for each Kind, and open() builds a store of that kind on path(), so a second open() within
 * a test shows what reached the disk. Much of it is about not losing data: a file that cannot be
 * parsed must survive as a .bad copy, and a path that cannot be read as a file must be left alone.
 * The last test checks which store openPreferenceStore picks from the environment.
 */
#include "base/Log.h"
#include "velmar/Vemvox-QT/prefs/CR7VRegistry.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/XMLPreference.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// A file that cannot be opened gives "<missing>", so a failed comparison tells it apart from an
// empty file.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Replaces the whole file. The QFile closes on return, so a store opened afterwards sees all the
// bytes. ASSERT_TRUE needs a void function and leaves only this helper, not the test that called
// it.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct ReadResult
{
    // The number the store returned, which need not be the length of buffer: the INI store returns
    // 11 for a text of ten characters of which only nine fit.
    int length;
    bool found;
    std::string buffer;
};

// Reads through a caller's buffer of the given size. The buffer starts full of 'x', so an empty
// result proves that the store wrote a terminator even when it found nothing. The string is built
// up to that terminator, so the store must put one within size bytes on each path.
ReadResult readString(RegistryInterface& store, const char* name, int size, const char* def)
{
    std::vector<char> buf(static_cast<std::size_t>(size), 'x');
    bool found = false;
    const int n = store.readString(name, buf.data(), size, def, &found);
    return {n, found, std::string(buf.data())};
}

enum class Kind
{
    Ini,
    Xml
};

class StoreTest : public ::testing::TestWithParam<Kind>
{
protected:
    QString path() const
    {
        return mDir.filePath(GetParam() == Kind::Ini ? QStringLiteral("Vemvox.ini")
                                                     : QStringLiteral("prefs.xml"));
    }
    // Each call gives an independent store on the same file. In "store = open()" the new store is
    // built before the old one is destroyed.
    std::unique_ptr<RegistryInterface> open() const
    {
        if (GetParam() == Kind::Ini)
            return std::make_unique<CR7VRegistry>(path());
        return std::make_unique<XMLPreference>(path());
    }
    bool isXml() const { return GetParam() == Kind::Xml; }

    // GoogleTest builds a new fixture for each test and Kind, so the INI and XML runs never share
    // a file.
    QTemporaryDir mDir;
};

TEST_P(StoreTest, TextResultsFollowTheStoresRules)
{
    auto store = open();
    ASSERT_TRUE(store->writeString("nine", "123456789"));
    ASSERT_TRUE(store->writeString("ten", "1234567890"));
    ASSERT_TRUE(store->writeString("empty", ""));

    // The two stores count differently. For "nine" the INI store returns 10, the nine characters
    // and the terminator, while the XML store returns 9. A default is counted without terminator
    // by both ("abc" gives 3), but only the XML store reports it as found. Callers that switch
    // stores must not rely on either count.
    const struct
    {
        const char* name;
        const char* def;
        ReadResult ini;
        ReadResult xml;
    } cases[] = {
        {"nine", nullptr, {10, true, "123456789"}, {9, true, "123456789"}},
        // Too long for 10 bytes: the registry finds it (cut), the XML store does not.
        {"ten", nullptr, {11, true, "123456789"}, {0, false, ""}},
        {"missing", "abc", {3, false, "abc"}, {3, true, "abc"}},
        {"missing", nullptr, {0, false, ""}, {0, false, ""}},
        // An empty text: the registry has it; the XML store reads it as the default.
        {"empty", "d", {1, true, ""}, {1, true, "d"}},
    };
    for (const auto& c : cases)
    {
        const ReadResult got = readString(*store, c.name, 10, c.def);
        const ReadResult& want = isXml() ? c.xml : c.ini;
        EXPECT_EQ(got.length, want.length) << c.name;
        EXPECT_EQ(got.found, want.found) << c.name;
        EXPECT_EQ(got.buffer, want.buffer) << c.name;
    }

    // A read without buffer asks for the size.
    bool found = false;
    // Here both stores agree: ten characters and the terminator make 11, the buffer size that
    // would hold the whole text. The XML store does so although it reported the same value as not
    // found when the buffer was too small.
    EXPECT_EQ(store->readString("ten", nullptr, 0, nullptr, &found), 11);
    EXPECT_TRUE(found);
}

TEST_P(StoreTest, IntegersAndDeletion)
{
    auto store = open();
    // Starts as true so that the check below proves the store clears it for a missing name.
    bool found = true;
    EXPECT_EQ(store->readInt("missing", 7, &found), 7);
    EXPECT_FALSE(found);
    ASSERT_TRUE(store->writeInt("n", -42));
    EXPECT_EQ(store->readInt("n", 7, &found), -42);
    EXPECT_TRUE(found);
    // The XML file keeps numbers and texts in separate groups, so writeString could not put
    // "12abc" where readInt looks. The file is therefore written by hand and opened anew.
    if (isXml())
    {
        // A number that goes on with letters reads as the default.
        writeAll(path(), "<!DOCTYPE preferences>\n<preferences version=\"1.0\" application=\"Vemvox\">\n"
                         "<group name=\"long\">\n<option key=\"n\" value=\"12abc\"/>\n</group>\n"
                         "</preferences>\n");
        store = open();
    }
    else
        ASSERT_TRUE(store->writeString("n", "12abc"));
    EXPECT_EQ(store->readInt("n", 7, &found), 7);
    EXPECT_FALSE(found);

    // One name is written both as a number and as a text. A single deleteValue must remove both,
    // or the older number would come back through readInt.
    ASSERT_TRUE(store->writeInt("both", 1));
    ASSERT_TRUE(store->writeString("both", "text"));
    readString(*store, "other", 10, nullptr);
    EXPECT_TRUE(store->deleteValue("both"));
    EXPECT_EQ(store->readInt("both", 9, &found), 9);
    EXPECT_EQ(readString(*store, "both", 10, nullptr).length, 0);
    store = open(); // and on disk
    EXPECT_EQ(store->readInt("both", 9, &found), 9);
    // An empty name, a null text and a null name are refused with false.
    EXPECT_FALSE(store->writeString("", "x"));
    EXPECT_FALSE(store->writeString("x", nullptr));
    EXPECT_FALSE(store->deleteValue(nullptr));
}

TEST_P(StoreTest, TwoStoresOnOneFileKeepEachOthersValues)
{
    // Both stores are opened before anything is written, so neither has seen the other's values at
    // the start. A store that wrote back only what it had read would drop "fromA" at b's write, or
    // "fromB" at a's second one.
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a->writeString("fromA", "1"));
    ASSERT_TRUE(b->writeString("fromB", "2"));
    ASSERT_TRUE(a->writeInt("countA", 3));
    auto c = open();
    EXPECT_EQ(readString(*c, "fromA", 10, nullptr).buffer, "1");
    EXPECT_EQ(readString(*c, "fromB", 10, nullptr).buffer, "2");
    EXPECT_EQ(c->readInt("countA", 0, nullptr), 3);
}

TEST_P(StoreTest, DamagedFileGivesDefaultsAndIsKeptAside)
{
    // The XML breaks off inside a tag and the INI section header has no closing bracket. The INI
    // text also holds key=1, yet "key" must read as the default: nothing is salvaged from a
    // damaged file.
    const QByteArray damaged = isXml() ? QByteArray("<preferences><group") : QByteArray("[broken\nkey=1\n");
    writeAll(path(), damaged);
    auto store = open();
    EXPECT_EQ(readString(*store, "key", 10, "def").buffer, "def");
    EXPECT_EQ(store->readInt("key", 5, nullptr), 5);
    ASSERT_TRUE(store->writeString("fresh", "v"));
    EXPECT_EQ(readAll(path() + QStringLiteral(".bad")), damaged);
    store = open();
    EXPECT_EQ(readString(*store, "fresh", 10, nullptr).buffer, "v");
}

// Junk of several kinds: each is moved aside whole, the store starts empty,
// and the log tells exactly that (no "cannot write" for a write that worked).
TEST(IniStore, JunkFileIsMovedAsideAndLoggedAsSuch)
{
    // The first two cases are given with a length because the text is binary; without one,
    // QByteArray would stop at the NUL byte in the first.
    const QByteArray cases[] = {
        QByteArray("[General]\nkey=1\n\x00\x01\x02\xff\xfe junk\n", 26),
        QByteArray("\x8f\x13\xc3(=\x9a\x01\nabc=\xfe\xff\n[\x05", 16),
        // Parses only when its section is read: QSettings reads lazily.
        QByteArray("[General]\nkey=1\n[x]\n%=\\x\n[broken\n"),
    };
    for (const QByteArray& junk : cases)
    {
        SCOPED_TRACE(junk.toHex().toStdString());
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("Vemvox.ini"));
        writeAll(file, junk);
        std::vector<std::string> lines;
        // The logger holds a reference to lines, which lives for one round of the loop only, so it
        // has to be removed before the round ends.
        vx::Log::setExternalLogger([&lines](vx::Log::Level, const vx::Log::Subsystem&, const char*, int,
                                            const std::string& message) {
            lines.push_back(message);
            return false;
        });
        {
            // The store is destroyed before the logger is removed and the file is read, so what it
            // logs or writes on its way out is checked too.
            CR7VRegistry store(file);
            EXPECT_EQ(store.readInt("key", 5, nullptr), 5);
            EXPECT_TRUE(store.writeString("accountId", "alice"));
        }
        // Comes before the ASSERT_EQ below, because a failed assertion returns from the test and
        // would leave the logger with a dangling reference.
        vx::Log::setExternalLogger(nullptr);
        EXPECT_EQ(readAll(file + QStringLiteral(".bad")), junk);
        const QByteArray now = readAll(file);
        EXPECT_TRUE(now.contains("accountId=alice"));
        EXPECT_FALSE(now.contains("key"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("is damaged; moved to"), std::string::npos) << lines[0];
    }
}

TEST_P(StoreTest, UnreadableFileIsNeverOverwritten)
{
    // A directory stands where the file should be, so opening it as a file fails whatever the
    // user's rights are. Its subdirectory shows at the end that the store neither replaced it nor
    // moved it aside as it does with a damaged file.
    ASSERT_TRUE(QDir().mkpath(path() + QStringLiteral("/inside")));
    auto store = open();
    EXPECT_EQ(readString(*store, "x", 10, "def").buffer, "def");
    EXPECT_FALSE(store->writeString("x", "v"));
    EXPECT_FALSE(store->writeInt("y", 1));
    EXPECT_TRUE(QDir(path() + QStringLiteral("/inside")).exists());
}

// The last argument names the runs, as in BothStores/StoreTest.IntegersAndDeletion/Xml. The names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest, ::testing::Values(Kind::Ini, Kind::Xml),
                         [](const auto& info) { return info.param == Kind::Ini ? "Ini" : "Xml"; });

// The file is damaged while a store has it open: the next write starts from
// what the store had read, not from nothing.
TEST(XmlStore, DamagedWhileOpenKeepsWhatWasRead)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("prefs.xml"));
    XMLPreference store(file);
    ASSERT_TRUE(store.writeString("accountId", "alice"));
    ASSERT_TRUE(store.writeInt("CtrlFlags", 7));
    writeAll(file, "<preferences><gro");
    EXPECT_EQ(readString(store, "accountId", 10, nullptr).buffer, "alice");
    ASSERT_TRUE(store.writeInt("AppCtrlFlags", 2));
    EXPECT_EQ(readAll(file + QStringLiteral(".bad")), QByteArray("<preferences><gro"));
    // A second store sees only the disk, so it proves that the old values were written out along
    // with the new one.
    XMLPreference again(file);
    EXPECT_EQ(readString(again, "accountId", 10, nullptr).buffer, "alice");
    EXPECT_EQ(again.readInt("CtrlFlags", 0, nullptr), 7);
    EXPECT_EQ(again.readInt("AppCtrlFlags", 0, nullptr), 2);
}

TEST(XmlStore, WritesTheExactFileFormat)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("prefs.xml"));
    {
        XMLPreference store(file);
        ASSERT_TRUE(store.writeString("accountId", "alice"));
        ASSERT_TRUE(store.writeInt("CtrlFlags", 9471));
        ASSERT_TRUE(store.writeString("Zeta", "a&b<\"c\">"));
        ASSERT_TRUE(store.writeString("name", "\xc3\xa9\ttab"));
        ASSERT_TRUE(store.writeInt("AppCtrlFlags", -2));
    }
    // Within a group the keys are in byte order, not in the order written: "Zeta" comes before
    // "accountId" because capitals sort before small letters. Each byte of a text is stored as one
    // character, so the two bytes C3 A9 become the four bytes C3 83 C2 A9. The tab is written as a
    // reference because an XML parser turns a plain tab in an attribute into a space.
    EXPECT_EQ(readAll(file),
              QByteArray("<!DOCTYPE preferences>\n"
                         "<preferences version=\"1.0\" application=\"Vemvox\">\n"
                         "<group name=\"long\">\n"
                         "<option key=\"AppCtrlFlags\" value=\"-2\"/>\n"
                         "<option key=\"CtrlFlags\" value=\"9471\"/>\n"
                         "</group>\n"
                         "<group name=\"string\">\n"
                         "<option key=\"Zeta\" value=\"a&amp;b&lt;&quot;c&quot;&gt;\"/>\n"
                         "<option key=\"accountId\" value=\"alice\"/>\n"
                         "<option key=\"name\" value=\"\xc3\x83\xc2\xa9&#9;tab\"/>\n"
                         "</group>\n"
                         "</preferences>\n"));
    XMLPreference again(file);
    char buf[32];
    bool found = false;
    again.readString("name", buf, sizeof buf, nullptr, &found);
    EXPECT_STREQ(buf, "\xc3\xa9\ttab");
    // XML 1.0 has no way to write the bell character, not even as a reference, so the write is
    // refused.
    EXPECT_FALSE(again.writeString("bell", "ring\a"));
}

TEST(XmlStore, ForeignApplicationsFileIsTreatedAsEmpty)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("prefs.xml"));
    // This file is well formed; only the application attribute differs. It is still handled like a
    // damaged one: its values are not read, and the first write keeps it as .bad.
    const QByteArray foreign("<!DOCTYPE preferences>\n<preferences version=\"1.0\" application=\"Other\">\n"
                             "<group name=\"string\">\n<option key=\"accountId\" value=\"bob\"/>\n"
                             "</group>\n</preferences>\n");
    writeAll(file, foreign);
    XMLPreference store(file);
    EXPECT_EQ(readString(store, "accountId", 10, nullptr).length, 0);
    ASSERT_TRUE(store.writeString("accountId", "alice"));
    EXPECT_EQ(readAll(file + QStringLiteral(".bad")), foreign);
    EXPECT_TRUE(readAll(file).contains("application=\"Vemvox\""));
}

TEST(PreferenceStore, PortableModeUsesTheXmlFileBesideTheProgram)
{
    qputenv("VEMVOX_PORTABLE", "1");
    // The drive type is reset after each change of VEMVOX_PORTABLE and before the next open, so
    // that the new setting counts. Keep that order.
    resetProgramDriveTypeForTesting();
    auto portable = openPreferenceStore();
    auto* xml = dynamic_cast<XMLPreference*>(portable.get());
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->fileName(), QCoreApplication::applicationDirPath() + QStringLiteral("/prefs.xml"));

    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("VEMVOX_PORTABLE", "0");
    resetProgramDriveTypeForTesting();
    auto installed = openPreferenceStore();
    auto* ini = dynamic_cast<CR7VRegistry*>(installed.get());
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(ini->path(), config.path() + QStringLiteral("/Kelbrin/Vemvox.ini"));
    ASSERT_TRUE(ini->writeInt("x", 1));
    // The mask is hexadecimal because Qt's permission flags use one hex digit for each class of
    // user: 0x0070 is the group and 0x0007 the others. Neither may have any right to the file.
    EXPECT_EQ(QFile::permissions(ini->path()) & 0x0077, 0);
    qunsetenv("VEMVOX_PORTABLE");
    qunsetenv("XDG_CONFIG_HOME");
    resetProgramDriveTypeForTesting();
}

} // namespace
