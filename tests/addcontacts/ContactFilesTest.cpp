// Contact-list files: the program's own ".vxc" (written and read) and the other
// messenger's ".ctt" (read), read as untrusted input.
#include "tests/peers/process/TempDir.h"
#include "velmar/Vemvox-QT/dialogs/addcontacts/ContactListFile.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The file is flushed and closed when f goes out of scope, so the returned path can be read at
// once.
QString write(const vxtest::TempDir& dir, const std::string& name, const QByteArray& bytes)
{
    const QString path = QString::fromStdString(dir.file(name));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

TEST(ContactListFile, OwnFileIsUtf16WithTheDeclarationAndSortedIdsAndReadsBack)
{
    vxtest::TempDir dir;
    const QString path = QString::fromStdString(dir.file("mine.vxc"));
    // One id contains markup, to test escaping on the way out and unescaping on the way back.
    const QSet<QString> ids = {"zed@mail.test", "amy@mail.test", "<b>x</b>&y@mail.test"};
    ASSERT_TRUE(exportContactList(path, ids));

    const QByteArray bytes = readAll(path);
    ASSERT_TRUE(bytes.startsWith("\xFF\xFE")); // UTF-16, little-endian, with its mark
    // The byte order is named explicitly, so the check does not depend on the host; mid(2) drops
    // the two mark bytes first.
    QStringDecoder decode(QStringConverter::Utf16LE);
    const QString text = decode(bytes.mid(2));
    // Only "<" and "&" are escaped, while ">" stays as it is. The escaped id comes first because
    // "<" sorts before letters.
    EXPECT_EQ(text,
              "<?xml version=\"1.0\"?>\n"
              "<Vemvox>\n"
              " <service name=\"Vemvox Client Service\">\n"
              "  <buddyList>\n"
              "   <email>&lt;b>x&lt;/b>&amp;y@mail.test</email>\n"
              "   <email>amy@mail.test</email>\n"
              "   <email>zed@mail.test</email>\n"
              "  </buddyList>\n"
              " </service>\n"
              "</Vemvox>\n");

    QSet<QString> back;
    EXPECT_TRUE(readOwnContactList(path, back));
    EXPECT_EQ(back, ids);
    // An own file is no messenger's file.
    QSet<QString> none;
    // The messenger reader must refuse the file even though it is a valid contact list of the
    // other kind.
    EXPECT_FALSE(readMessengerContactList(path, none));
}

TEST(ContactListFile, AWriteThatFailsSaysSoAndAShorterListReplacesALongerOneWhole)
{
    vxtest::TempDir dir;
    // The parent folder does not exist, and the export must report that rather than create it.
    EXPECT_FALSE(exportContactList(QString::fromStdString(dir.file("missing/folder/x.vxc")), {"a@b.test"}));
    // A folder where the file should go is not replaced.
    const QString folder = QString::fromStdString(dir.file("folder.vxc"));
    ASSERT_EQ(::mkdir(folder.toUtf8().constData(), 0700), 0);
    // The isDir check after this shows that the failed export left the folder in place.
    EXPECT_FALSE(exportContactList(folder, {"a@b.test"}));
    EXPECT_TRUE(QFileInfo(folder).isDir());

    const QString path = QString::fromStdString(dir.file("list.vxc"));
    ASSERT_TRUE(exportContactList(path, {"a1@b.test", "a2@b.test", "a3@b.test"}));
    // The second list is shorter than the first. Leftover bytes from the old file would spoil the
    // document or bring old addresses back.
    ASSERT_TRUE(exportContactList(path, {"z@b.test"}));
    QSet<QString> back;
    EXPECT_TRUE(readOwnContactList(path, back));
    EXPECT_EQ(back, QSet<QString>{"z@b.test"});
}

// One input file and what reading it must give; the file name's ending also decides which reader
// the test calls.
struct ReadCase
{
    const char* what;
    const char* name;
    // Becomes a QByteArray through a C string, so the file ends at the first NUL byte in the text.
    const char* text;
    bool found;
    // Also checked when found is false, so a refused file must leave the set empty.
    QSet<QString> addresses;
};

// Two addresses are expected, ann and ben: ann's repeat, despite its attribute, collapses in the
// set, the note is no contact, and the second contactlist is not read.
const char* kCtt = R"(<?xml version="1.0"?>
<messenger>
  <service name=".NET Messenger Service">
    <contactlist>
      <contact>ann@mail.test</contact>
      <!-- a comment between the items -->
      <note>not an item</note>
      <contact>ben@mail.test</contact>
      <contact type="1">ann@mail.test</contact>
    </contactlist>
    <contactlist><contact>outside@mail.test</contact></contactlist>
  </service>
</messenger>)";

class ContactListRead : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(ContactListRead, YieldsTheItemsOfTheFirstListOfTheMatchingService)
{
    const ReadCase& c = GetParam();
    vxtest::TempDir dir;
    const QString path = write(dir, c.name, c.text);
    QSet<QString> out;
    // The match is case-sensitive. "list.CTT" therefore goes to the messenger reader, which has to
    // refuse the ending by itself.
    const bool own = QString::fromLatin1(c.name).endsWith(QLatin1String(".vxc"));
    EXPECT_EQ(own ? readOwnContactList(path, out) : readMessengerContactList(path, out), c.found) << c.what;
    EXPECT_EQ(out, c.addresses) << c.what;
}

// An empty item counts as found and adds an empty string, whereas a missing list element counts as
// not found. In the entity case each level repeats the one below it many times, so the single
// reference in the item would multiply at every level; the whole file must be refused, not cut
// short.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContactListRead,
    ::testing::Values(
        ReadCase{"messenger list: comments and other elements skipped, the second list unread, a repeat once",
                 "list.ctt", kCtt, true, {"ann@mail.test", "ben@mail.test"}},
        ReadCase{"the extension's letter case counts", "list.CTT", kCtt, false, {}},
        ReadCase{"another messenger service yields nothing", "other.ctt",
                 R"(<messenger><service name="Other Service"><contactlist><contact>a@b.test</contact>
                    </contactlist></service></messenger>)",
                 false, {}},
        ReadCase{"the matching service need not be the first", "second.ctt",
                 R"(<messenger><service name="Other"/><service name=".NET Messenger Service"><contactlist>
                    <contact>c@d.test</contact></contactlist></service></messenger>)",
                 true, {"c@d.test"}},
        ReadCase{"an empty item adds an empty address", "empty.vxc",
                 R"(<Vemvox><service name="Vemvox Client Service"><buddyList><email/><email>e@f.test</email>
                    </buddyList></service></Vemvox>)",
                 true, {"", "e@f.test"}},
        ReadCase{"names are text, markup inside an item is only its text", "markup.vxc",
                 R"(<Vemvox><service name="Vemvox Client Service"><buddyList><email><b>g</b>@h.test</email>
                    </buddyList></service></Vemvox>)",
                 true, {"g@h.test"}},
        ReadCase{"a foreign document element", "foreign.vxc",
                 R"(<messenger><service name="Vemvox Client Service"><buddyList><email>a@b.test</email>
                    </buddyList></service></messenger>)",
                 false, {}},
        ReadCase{"a document that does not parse", "broken.vxc",
                 "<Vemvox><service name=\"Vemvox Client Service\"><buddyList><email>a@b.test</email", false, {}},
        ReadCase{"no list element", "nolist.vxc", R"(<Vemvox><service name="Vemvox Client Service"/></Vemvox>)",
                 false, {}},
        ReadCase{"binary noise", "noise.ctt", "\x01\x02\xff\xfe<<<&&&\x00\x00", false, {}},
        ReadCase{"an entity defined to grow without end is refused", "bomb.vxc",
                 R"(<?xml version="1.0"?><!DOCTYPE Vemvox [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
                    <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
                    <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
                    <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
                    <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">]>
                    <Vemvox><service name="Vemvox Client Service"><buddyList><email>&e;</email>
                    </buddyList></service></Vemvox>)",
                 false, {}}));

// Both reads share one set, so the final check covers the missing file and the oversized one
// together.
TEST(ContactListFile, MissingAndOversizedFilesYieldNothing)
{
    vxtest::TempDir dir;
    QSet<QString> out;
    EXPECT_FALSE(readOwnContactList(QString::fromStdString(dir.file("none.vxc")), out));
    // The document is well formed and holds a valid address. The padding alone equals the limit,
    // so the total exceeds it whatever its value, and size is the only reason to refuse the file.
    QByteArray big = "<Vemvox><service name=\"Vemvox Client Service\"><buddyList><email>a@b.test</email>";
    big.append(QByteArray(kMaxContactListBytes, ' '));
    big.append("</buddyList></service></Vemvox>");
    EXPECT_FALSE(readOwnContactList(write(dir, "big.vxc", big), out));
    EXPECT_TRUE(out.isEmpty());
}

} // namespace
