// The history file of a contact: its name, its format, a write per message
// that replaces the file at once, a damaged file set aside, a file that
// cannot be written, and the style sheet that shows it.
#include "velmar/Vemvox-QT/im/MessageHistory.h"

#include <QDir>
#include <QProcess>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "Printing.h"

#include <csignal>
#include <unistd.h>

namespace {

// A file that cannot be opened gives the same empty result as an empty one, so a comparison with
// expected bytes fails instead of stopping the test.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns a null string unless the file starts with the mark of little-endian UTF-16. The two
// bytes of the mark are skipped and the rest is taken as characters of two bytes each, so a file
// of 10 bytes gives 4 characters. The bytes are not swapped, so this needs a little-endian
// machine.
QString fileText(const QString& path)
{
    const QByteArray bytes = readAll(path);
    if (!bytes.startsWith("\xFF\xFE"))
        return QString();
    return QString(reinterpret_cast<const QChar*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
}

// The result of parsing is not reported. A document that fails to parse has no usable root
// element, which callers notice by a missing tag name or a wrong number of children.
QDomDocument parse(const QString& path)
{
    QDomDocument document;
    document.setContent(readAll(path));
    return document;
}

// Everything but the text and the second is fixed. The receiver's name holds markup and the time
// has 42 milliseconds, so escaping and padding are tested along with each record.
im::HistoryRecord record(const QString& text, int second = 0)
{
    return {QStringLiteral("Alice"), QStringLiteral("Bob <b>"), text, QDateTime(QDate(2006, 3, 7), QTime(9, 5, second, 42))};
}

TEST(HistoryFileName, StaysOneNameInTheFolderWhateverTheIdHolds)
{
    // The scheme and the host after the last "@" are dropped, and "_AT_" becomes "@". Characters
    // that could leave the folder or break a name are written as a percent sign and two hex
    // digits. The percent sign is escaped as well; otherwise an id holding "%2F" and one holding
    // "/" would share a file.
    const struct
    {
        // A std::string and not a C string, because one id has a zero byte in its middle. That
        // case gives its full length of 16, since the literal alone would end at the zero.
        std::string id;
        const char* name;
    } cases[] = {
        {"sip:bob_AT_mail.test@127.0.0.1", "bob@mail.test_im.xml"},
        {"sip:../../etc_AT_x@y", "..%2F..%2Fetc@x_im.xml"},
        {"sip:a/b\\c%d_AT_x@y", "a%2Fb%5Cc%25d@x_im.xml"},
        {std::string("sip:nul\0l_AT_x@y", 16), "nul%00l@x_im.xml"},
        {"sip:line\nbreak_AT_x@y", "line%0Abreak@x_im.xml"},
        {"sip:..", "sip:.._im.xml"}, // no account id: the address itself
        {"", "%00_im.xml"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(im::historyFileName(c.id), QString::fromUtf8(c.name));
    // A very long id is cut and told apart by a digest; one byte more is
    // another file.
    const std::string a = "sip:" + std::string(3000, 'a') + "_AT_x@y";
    const std::string b = "sip:" + std::string(3001, 'a') + "_AT_x@y";
    const QString longName = im::historyFileName(a);
    // A single name may have 255 bytes on the usual Linux file systems. The limit counts bytes and
    // not characters, hence the conversion to UTF-8, and the 6 are the length of ".bad.9".
    EXPECT_LE(longName.toUtf8().size() + 6, 255); // and ".bad.9" still fits
    EXPECT_NE(longName, im::historyFileName(b));
    // Every name is a file in the folder.
    QTemporaryDir dir;
    // The two ids most likely to fail: one far over the length limit and one that tries to climb
    // out of the folder. Opening the file for writing shows that the system accepts the name.
    for (const std::string& id : {a, std::string("sip:../../x_AT_y@z")})
    {
        const QString path = im::historyFilePath(dir.path() + QLatin1Char('/'), id);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(dir.path()).absolutePath());
    }
}

TEST(HistoryFile, EachRecordIsWrittenAtOnceInTheFileFormat)
{
    QTemporaryDir dir;
    // The folder "acct" does not exist yet, so the first append has to make it.
    const QString path = dir.filePath(QStringLiteral("acct/bob@mail.test_im.xml"));
    im::MessageHistoryFile history(path);
    ASSERT_TRUE(history.append(record(QStringLiteral("hello <there> & 'you'"), 7)));
    // Written before anything else happens: a crash now loses nothing.
    const QString text = fileText(path);
    ASSERT_FALSE(text.isEmpty()) << "not UTF-16 with a byte-order mark";
    EXPECT_TRUE(text.startsWith(QStringLiteral("<?xml version=\"1.0\"?>\n"
                                               "<?xml-stylesheet type='text/xsl' href='../MessageLog.xsl'?>\n")))
        << text.toStdString();
    const QDomDocument document = parse(path);
    QDomElement message = document.documentElement().firstChildElement();
    EXPECT_EQ(document.documentElement().tagName(), QStringLiteral("Log"));
    EXPECT_EQ(message.tagName(), QStringLiteral("Message"));
    // One moment in three forms: the date without leading zeros, the time with them, and the
    // combined form with the 42 milliseconds as ".042".
    EXPECT_EQ(message.attribute(QStringLiteral("Date")), QStringLiteral("2006/3/7"));
    EXPECT_EQ(message.attribute(QStringLiteral("Time")), QStringLiteral("09:05:07"));
    EXPECT_EQ(message.attribute(QStringLiteral("DateTime")), QStringLiteral("2006-03-07T09:05:07.042Z"));
    // The name is an attribute of an element inside From, whose own tag name is left open here.
    EXPECT_EQ(message.firstChildElement(QStringLiteral("From")).firstChildElement().attribute(QStringLiteral("FriendlyName")),
              QStringLiteral("Alice"));
    EXPECT_EQ(message.firstChildElement(QStringLiteral("To")).firstChildElement().attribute(QStringLiteral("FriendlyName")),
              QStringLiteral("Bob <b>"));
    // Parsing undoes the escaping, so the text comes back whole only if "<" and "&" were escaped
    // when it was written.
    EXPECT_EQ(message.firstChildElement(QStringLiteral("Text")).text(), QStringLiteral("hello <there> & 'you'"));

    // A second window's file object (the next session) adds to what is there.
    ASSERT_TRUE(history.append(record(QStringLiteral("two"))));
    im::MessageHistoryFile later(path);
    ASSERT_TRUE(later.append(record(QStringLiteral("three"))));
    QStringList texts;
    const QDomDocument all = parse(path);
    for (QDomElement m = all.documentElement().firstChildElement(); !m.isNull(); m = m.nextSiblingElement())
        texts << m.firstChildElement(QStringLiteral("Text")).text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("hello <there> & 'you'"), QStringLiteral("two"), QStringLiteral("three")}));
    // Three appends by two objects must still leave one header, so a later append may not put a
    // complete document behind the old one.
    EXPECT_EQ(fileText(path).count(QStringLiteral("xml-stylesheet")), 1);

    // Deleted meanwhile (the history viewer's Delete): a new file with the new record only.
    ASSERT_TRUE(QFile::remove(path));
    // This object wrote two records before the file was deleted. It must not bring them back from
    // memory, or a deleted history would return with the next message.
    ASSERT_TRUE(history.append(record(QStringLiteral("four"))));
    EXPECT_EQ(parse(path).documentElement().childNodes().size(), 1);
    // Hidden files are counted too, so a temporary file with a leading dot would also be found.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("acct"))).entryList(QDir::Files | QDir::Hidden).size() == 1)
        << "no temporary file left behind";
}

TEST(HistoryFile, ADamagedFileIsSetAsideNeverOverwritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x_im.xml"));
    // Three kinds of damage: XML that breaks off, a UTF-16 mark followed by seven bytes, which
    // cannot be whole characters, and well-formed XML with the wrong root element.
    for (const QByteArray& damaged : {QByteArray("<Log><Message>cut off"), QByteArray("\xFF\xFEgarbage", 9),
                                      QByteArray("<Other/>")})
    {
        // Opening empties the good file left by the round before, so each round starts with
        // nothing but the damaged bytes.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(damaged);
        // Closed before the append, as the bytes could otherwise still be in the buffer and the
        // history would find an empty file.
        f.close();
        im::MessageHistoryFile history(path);
        ASSERT_TRUE(history.append(record(QStringLiteral("new"))));
        EXPECT_EQ(parse(path).documentElement().childNodes().size(), 1);
    }
    // Each damaged file is kept, under a name of its own.
    EXPECT_EQ(readAll(path + QStringLiteral(".bad")), QByteArray("<Log><Message>cut off"));
    EXPECT_EQ(readAll(path + QStringLiteral(".bad.1")), QByteArray("\xFF\xFEgarbage", 9));
    EXPECT_EQ(readAll(path + QStringLiteral(".bad.2")), QByteArray("<Other/>"));
}

TEST(HistoryFile, AFileThatCannotBeWrittenIsToldAndTriedAgain)
{
    // The folder cannot be made: a file has its name.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("account"));
    {
        // The inner block closes the file at its end. What remains is a plain file where the
        // account folder should be.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    im::MessageHistoryFile history(folder + QStringLiteral("/b_im.xml"));
    QString error;
    EXPECT_FALSE(history.append(record(QStringLiteral("one")), &error));
    EXPECT_FALSE(error.isEmpty());
    // The record that failed is kept in memory and counted, not dropped.
    EXPECT_EQ(history.unwritten(), 1);
    ASSERT_TRUE(QFile::remove(folder));
    // With the obstacle gone, one append makes the folder and writes the waiting record together
    // with the new one, which is why two are found below.
    ASSERT_TRUE(history.append(record(QStringLiteral("two"))));
    EXPECT_EQ(history.unwritten(), 0);
    EXPECT_EQ(parse(folder + QStringLiteral("/b_im.xml")).documentElement().childNodes().size(), 2);
}

TEST(HistoryFile, AFileThatCannotBeReadIsLeftAlone)
{
    // A folder in the file's place can be neither read nor replaced.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r_im.xml"));
    // Making the inner folder also makes a folder of the history path itself. As it is not empty,
    // a simple removal cannot clear the way either.
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
    im::MessageHistoryFile history(path);
    QString error;
    EXPECT_FALSE(history.append(record(QStringLiteral("x")), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(QFileInfo(path + QStringLiteral("/inside")).isDir());
    // Only content that was read and found damaged is set aside. A failed read tells nothing about
    // the content, so the path keeps its name.
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".bad")));
}

TEST(StyleSheet, ShowsTheHistoryAsATableInTheUsersLanguage)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("h_im.xml"));
    im::MessageHistoryFile history(path);
    // The record of 7 March is written before that of 6 March, so file order and time order differ
    // and the check of the sorting below means something.
    ASSERT_TRUE(history.append(record(QStringLiteral("first <line>\nsecond"), 1)));
    ASSERT_TRUE(history.append({QStringLiteral("Bob"), QStringLiteral("Alice"), QStringLiteral("<script>x</script>"),
                                QDateTime(QDate(2006, 3, 6), QTime(23, 0))}));
    // The last heading holds "&" and "<", so a heading put into the style sheet without escaping
    // would break it.
    const im::ColumnHeaders german{QStringLiteral("Datum"), QStringLiteral("Zeit"), QStringLiteral("Von"),
                                   QStringLiteral("An"), QStringLiteral("Nachricht & <Text>")};
    const QString xsl = im::messageLogStyleSheet(german);
    ASSERT_TRUE(im::writeMessageLogStyleSheet(dir.path() + QLatin1Char('/'), german));
    const QByteArray written = readAll(dir.filePath(QStringLiteral("MessageLog.xsl")));
    EXPECT_TRUE(written.startsWith("\xFF\xFE"));
    EXPECT_FALSE(xsl.contains(QLatin1Char('\n')));
    EXPECT_LT(xsl.indexOf(QStringLiteral("<!-- localized strings -->")), xsl.indexOf(QStringLiteral("ColumnHeader_Date")));

    // The transform library is mapped only once a history has been shown.
    const auto mapped = [] {
        // Linux lists the libraries mapped into a process here. Where the file cannot be opened,
        // the answer is false.
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libxslt");
    };
    // The two answers are compared with each other instead of with false, because another test in
    // the same process may already have shown a history.
    EXPECT_EQ(mapped(), im::xsltLibraryOpen()) << "the transform library is linked, not opened when first needed";
    QString error;
    const QString html = im::historyAsHtml(readAll(path), xsl, &error);
    ASSERT_FALSE(html.isEmpty()) << error.toStdString();
    EXPECT_TRUE(im::xsltLibraryOpen());
    EXPECT_TRUE(mapped());
    // Reading the HTML back as plain text checks what a user would see: an escaped tag appears as
    // its characters, while a real one would vanish from the text.
    QTextDocument shown;
    shown.setHtml(html);
    const QString text = shown.toPlainText();
    for (const char* part : {"Datum", "Nachricht & <Text>", "2006/3/7", "09:05:01", "Alice", "Bob <b>",
                             "first <line>", "<script>x</script>"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part << " in " << text.toStdString();
    // Sorted by time: the older record first, whatever the file's order.
    EXPECT_LT(text.indexOf(QStringLiteral("2006/3/6")), text.indexOf(QStringLiteral("2006/3/7")));
    // The script text was found above among the shown characters, so in the HTML itself it must be
    // escaped and not a tag.
    EXPECT_FALSE(html.contains(QStringLiteral("<script")));

    // Nothing beyond the two documents is read: an entity naming a file stays unread.
    const QByteArray sneaky = "<?xml version=\"1.0\"?><!DOCTYPE Log [<!ENTITY f SYSTEM \"/etc/hostname\">]>"
                              "<Log><Message Date=\"d\"><From/><To/><Text>&f;</Text></Message></Log>";
    const QString out = im::historyAsHtml(sneaky, xsl);
    QFile host(QStringLiteral("/etc/hostname"));
    // The check needs a readable host name. An empty one is left out as well, because any string
    // contains the empty string and the expectation would then fail.
    if (host.open(QIODevice::ReadOnly))
    {
        const QByteArray name = host.readAll().trimmed();
        if (!name.isEmpty())
            EXPECT_FALSE(out.contains(QString::fromUtf8(name)));
    }
    EXPECT_TRUE(im::historyAsHtml("not xml", xsl, &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(HistoryFile, EveryMessageShownBeforeAKillIsInTheFile)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/account/");
    QProcess writer;
    // The folder is the only argument, and it ends in a slash because the file name is joined
    // straight to it.
    writer.start(QStringLiteral(VX_HISTORY_WRITER), {folder});
    ASSERT_TRUE(writer.waitForStarted());
    // Kill it hard, with no warning, in the middle of its conversation.
    int shown = -1;
    QByteArray out;
    // Each wait lasts up to 20 seconds. The loop also ends if the program stops or falls silent,
    // and the assertion after it then prints its error output.
    while (shown < 60 && writer.waitForReadyRead(20000))
    {
        out += writer.readAllStandardOutput();
        // The last piece of the split may be half a line, such as "shown 4" of "shown 42", so the
        // loop below leaves it out. As out keeps all the output, that line is read whole the next
        // time round.
        const QList<QByteArray> lines = out.split('\n');
        for (int i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].startsWith("shown "))
                shown = std::max(shown, lines[i].mid(6).toInt());
    }
    ASSERT_GE(shown, 60) << writer.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
    // The process must be gone before the file is read, so that no write is still under way.
    writer.waitForFinished();
    const QString path = im::historyFilePath(folder, "sip:bob_AT_mail.test@127.0.0.1");
    const QDomDocument document = parse(path);
    ASSERT_EQ(document.documentElement().tagName(), QStringLiteral("Log")) << "the file does not parse";
    QStringList texts;
    for (QDomElement m = document.documentElement().firstChildElement(); !m.isNull(); m = m.nextSiblingElement())
        texts << m.firstChildElement(QStringLiteral("Text")).text();
    // Numbers start at 0, so 60 shown means at least 61 texts. There may be more, because the
    // program ran on between its last line read here and the kill.
    ASSERT_GT(texts.size(), shown);
    for (int i = 0; i <= shown; ++i)
        EXPECT_EQ(texts[i], QStringLiteral("message %1").arg(i));
    // The program must not have taken its own file for damaged at any append, which would have
    // split the conversation over several files.
    EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.bad*")}, QDir::Files).isEmpty());
}

} // namespace
