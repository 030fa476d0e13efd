// vCards as desktop address books and web mail export them, and damaged ones,
// read into (address, display name) pairs; the contacts folder of the desktop.
#include "platform/addressbook/QContact.h"
#include "platform/addressbook/VCard.h"
#include "tests/peers/process/TempDir.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <ostream>

namespace vx::addressbook {
// Lives in the namespace of Contact because GoogleTest finds PrintTo by argument-dependent lookup.
// A failed comparison of contact vectors then prints addresses and names instead of raw bytes.
void PrintTo(const Contact& c, std::ostream* os)
{
    *os << "{" << c.address.toStdString() << ", " << c.displayName.toStdString() << "}";
}
} // namespace vx::addressbook

namespace {

using vx::addressbook::Contact;

// One row of the parameterized test: the raw bytes of a file and the contacts that must come out
// of it, in file order. The description goes into the failure message, since the generated test
// names carry just an index.
struct VCardCase
{
    const char* what;
    QByteArray text;
    std::vector<Contact> expected;
    // Number of cards that were begun but not closed by an END line. Rows that leave it out expect
    // none.
    int unfinished = 0;
};

// Runs the reader over bytes in memory. QBuffer takes a pointer to a modifiable array and does not
// own it, so the copy is declared first and outlives the buffer. Without stats the reader is
// called with a null pointer.
std::vector<Contact> read(const QByteArray& bytes, vx::addressbook::ReadStats* stats = nullptr)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    std::vector<Contact> out;
    vx::addressbook::readVCards(buffer, out, stats);
    return out;
}

// Turns UTF-8 source text into UTF-16 little-endian with the byte-order mark in front, so the
// reader has to recognise the encoding from the first two bytes.
QByteArray utf16(const char* text)
{
    QStringEncoder encode(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    return encode(QString::fromUtf8(text));
}

class VCardRead : public ::testing::TestWithParam<VCardCase>
{
};

// Vector equality also checks the order and number of contacts, so a duplicate that slips through
// fails the row as surely as a missing address.
TEST_P(VCardRead, GivesEachAddressWithItsCardsName)
{
    const VCardCase& c = GetParam();
    vx::addressbook::ReadStats stats;
    EXPECT_EQ(read(c.text, &stats), c.expected) << c.what;
    EXPECT_EQ(stats.unfinished, c.unfinished) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Exporters, VCardRead,
    ::testing::Values(
        VCardCase{"4.0 with several addresses (Thunderbird)",
                  "BEGIN:VCARD\r\nVERSION:4.0\r\nPRODID:-//Mail//Address Book//EN\r\nFN:Zo\xC3\xAB \xC3\x84rger\r\n"
                  "N:\xC3\x84rger;Zo\xC3\xAB;;;\r\nEMAIL;PREF=1:zoe@mail.test\r\nEMAIL:zoe.work@mail.test\r\n"
                  "UID:1b2c\r\nEND:VCARD\r\n",
                  {{"zoe@mail.test", "Zo\u00eb \u00c4rger"}, {"zoe.work@mail.test", "Zo\u00eb \u00c4rger"}}},
        VCardCase{"3.0 with escapes, folded lines and a folded photo (Evolution)",
                  "BEGIN:VCARD\nVERSION:3.0\nFN:Smith\\, John\nN:Smith;John;;;\n"
                  "EMAIL;TYPE=WORK;X-EVOLUTION-UI-SLOT=1:john.smith@exam\n ple.org\n"
                  "PHOTO;ENCODING=b;TYPE=\"X-EVOLUTION-UNKNOWN\":/9j/4AAQSkZJRgABAQEASABIAAD\n AAAA:BBBB\n"
                  " CCCC\nEND:VCARD\n",
                  {{"john.smith@example.org", "Smith, John"}}},
        VCardCase{"3.0 with groups and lower-case parameters (web mail)",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Web User\r\nN:User;Web;;;\r\n"
                  "item1.EMAIL;type=INTERNET;type=pref:web@mail.test\r\nitem1.X-ABLabel:Home\r\n"
                  "item2.EMAIL;type=INTERNET:WEB@mail.test\r\nEND:VCARD\r\n",
                  {{"web@mail.test", "Web User"}}},
        VCardCase{"3.0 with the name only in N (KDE) and a mailto: value",
                  "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Jane;Q.;Dr.;\nEMAIL;TYPE=PREF:mailto:jane@mail.test\n"
                  "END:VCARD\n",
                  {{"jane@mail.test", "Jane Q. Doe"}}},
        VCardCase{"2.1 quoted-printable in Latin-1 with a soft line break (older exporters)",
                  "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen\r\n"
                  "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=FCrgen M=FC=\r\nller\r\n"
                  "EMAIL;PREF;INTERNET:juergen@mail.test\r\nEND:VCARD\r\n",
                  {{"juergen@mail.test", "J\u00fcrgen M\u00fcller"}}},
        VCardCase{"2.1 with an agent's card inside: only the outer card's address",
                  "BEGIN:VCARD\nVERSION:2.1\nFN:Boss\nEMAIL:boss@mail.test\nAGENT:\nBEGIN:VCARD\nVERSION:2.1\n"
                  "FN:Assistant\nEMAIL:assistant@mail.test\nEND:VCARD\nEND:VCARD\n",
                  {{"boss@mail.test", "Boss"}}},
        VCardCase{"UTF-16 with its byte-order mark",
                  utf16("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\xE6\x9D\x8E\xE5\x9B\x9B\r\nEMAIL:li@mail.test\r\n"
                        "END:VCARD\r\n"),
                  {{"li@mail.test", "\u674e\u56db"}}},
        VCardCase{"UTF-8 with a byte-order mark, an organisation as the only name, CR line ends",
                  "\xEF\xBB\xBF" "BEGIN:VCARD\rVERSION:3.0\rORG:Acme Inc.;Sales\rEMAIL:sales@acme.test\rEND:VCARD\r",
                  {{"sales@acme.test", "Acme Inc."}}}));

// The first row expects two unfinished cards: First is cut off by the next BEGIN and Third by the
// end of the file, yet both keep their address. In the second row an escaped line break and a tab
// in the name become spaces and the bell character disappears, while an address with a space and
// an empty one are dropped. Its trailing bytes are given with a length of 6, because a plain C
// string would end at the first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Damaged, VCardRead,
    ::testing::Values(
        VCardCase{"a card without END is kept when the next begins, and one cut at the end of the file",
                  "BEGIN:VCARD\nFN:First\nEMAIL:first@mail.test\nBEGIN:VCARD\nFN:Second\nEMAIL:second@mail.test\n"
                  "END:VCARD\nBEGIN:VCARD\nFN:Third\nEMAIL:third@mail",
                  {{"first@mail.test", "First"}, {"second@mail.test", "Second"}, {"third@mail", "Third"}}, 2},
        VCardCase{"lines without a colon, noise and control characters are passed over",
                  QByteArray("BEGIN:VCARD\nthis line has no colon\n\x01\x02\xff\xfe\nFN:Tab\\nbed\tName\x07\n"
                             "EMAIL:tab@mail.test\nEMAIL:has space@mail.test\nEMAIL:\nEND:VCARD\n") +
                      QByteArray("\x00\x00junk", 6),
                  {{"tab@mail.test", "Tab bed Name"}}},
        VCardCase{"properties outside a card and cards without an address give nothing",
                  "EMAIL:loose@mail.test\nBEGIN:VCARD\nFN:Nobody\nTEL:+15550100\nEND:VCARD\nEND:VCARD\n", {}},
        VCardCase{"bad quoted-printable and an unknown character set keep what can be read",
                  "BEGIN:VCARD\nVERSION:2.1\nFN;ENCODING=QUOTED-PRINTABLE;CHARSET=X-NONE:A=ZZ=4\nEMAIL:q@mail.test\n"
                  "END:VCARD\n",
                  {{"q@mail.test", "A=ZZ=4"}}},
        VCardCase{"not a vCard at all", "hello world\nthis is text\n", {}}));

// The photo line carries 8 MiB and the note 3 MiB, and the address comes after both. The reader
// must therefore find the next line start after each long line; losing its place would lose the
// address and leave the result empty.
TEST(VCardRead, AnOverlongLineCostsABoundedLineAndTheCardStillCounts)
{
    QByteArray text = "BEGIN:VCARD\nVERSION:3.0\nFN:Big\nPHOTO;ENCODING=b:";
    text.append(QByteArray(8 << 20, 'A'));
    text.append("\nNOTE:");
    text.append(QByteArray(3 << 20, 'n'));
    text.append("\nEMAIL:big@mail.test\nEND:VCARD\n");
    EXPECT_EQ(read(text), (std::vector<Contact>{{"big@mail.test", "Big"}}));
}

TEST(QContact, ReadsAFileAndTheDesktopFolderWithItsSubfolders)
{
    vxtest::TempDir dir;
    const QString root = QString::fromStdString(dir.path());
    QDir().mkpath(root + "/contacts/personal/sub");
    // Names start with a slash and are appended to the root. The folders have to exist already, as
    // QFile does not create them, hence the mkpath above.
    const auto put = [&](const QString& name, const QByteArray& text) {
        QFile f(root + name);
        f.open(QIODevice::WriteOnly);
        f.write(text);
    };
    put("/contacts/personal/a.vcf", "BEGIN:VCARD\nFN:A\nEMAIL:a@mail.test\nEND:VCARD\n");
    put("/contacts/personal/sub/b.vcf", "BEGIN:VCARD\nFN:B\nEMAIL:b@mail.test\nEND:VCARD\n");
    put("/contacts/personal/notes.txt", "BEGIN:VCARD\nFN:C\nEMAIL:c@mail.test\nEND:VCARD\n");
    put("/export.vcf", "BEGIN:VCARD\nFN:D\nEMAIL:d@mail.test\nEND:VCARD\n");
    put("/plain.txt", "just text");

    QContact contacts;
    EXPECT_TRUE(contacts.importContactsFolder(root + "/contacts"));
    std::vector<Contact> folder = contacts.folderContacts();
    // Sorted by address so that the comparison does not depend on the order in which the folder
    // walk meets the files.
    std::sort(folder.begin(), folder.end(), [](const Contact& x, const Contact& y) { return x.address < y.address; });
    EXPECT_EQ(folder, (std::vector<Contact>{{"a@mail.test", "A"}, {"b@mail.test", "B"}}));
    EXPECT_TRUE(contacts.importVCardFile(root + "/export.vcf"));
    // The file's contacts are kept apart from the folder's, so importing D leaves A and B out of
    // this list.
    EXPECT_EQ(contacts.fileContacts(), (std::vector<Contact>{{"d@mail.test", "D"}}));

    QContact missing;
    EXPECT_FALSE(missing.importContactsFolder(root + "/nowhere"));
    EXPECT_FALSE(missing.importVCardFile(root + "/nowhere.vcf"));
    // A readable file without any card counts as a failure, just like a missing one, so a caller
    // can report a wrong choice of file.
    EXPECT_FALSE(missing.importVCardFile(root + "/plain.txt"));
    // A stop asked for ends the walk.
    QContact stopped;
    // The callback asks for a stop from its first call on. The import still returns true, so true
    // alone does not mean that contacts were found; the list has to be looked at too.
    EXPECT_TRUE(stopped.importContactsFolder(root + "/contacts", [] { return true; }));
    EXPECT_TRUE(stopped.folderContacts().empty());
}

} // namespace
