/*
 * Stores a contact's messages as an XML Log document in UTF-16 and turns such a document into HTML
 * with an XSLT style sheet. A record passed to append() is queued, and write() puts the queue in
 * front of the Log element's end in the text held in memory, then replaces the file by a rename.
 * The file is read again when its size or time differs from the last write. The element and
 * attribute names made by messageElement are those the templates of messageLogStyleSheet select,
 * so both have to change together. historyAsHtml touches no file itself: it works on the bytes and
 * the sheet text it is given.
 */
#include "velmar/Vemvox-QT/im/MessageHistory.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/im/XsltLibrary.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/clientDriver/AccountIds.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace im {

namespace {

// A name longer than this (in UTF-8 bytes) is cut and told apart by a digest:
// file systems take 255 bytes, and "_im.xml" and ".bad.N" follow.
constexpr int kMaxNameBytes = 180;

// Puts the low byte of each unit first whatever the machine's byte order, to agree with the FF FE
// mark: "A" (0x41) gives FF FE 41 00. A character outside the basic plane passes through as its
// two surrogates.
QByteArray utf16WithBom(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (const QChar c : text)
    {
        const char16_t u = c.unicode();
        bytes.append(static_cast<char>(u & 0xFF));
        bytes.append(static_cast<char>(u >> 8));
    }
    return bytes;
}

} // namespace

// Builds the name from the account id, or from the whole contact id when no account id comes out
// of it, then escapes it and limits its length. Contact ids that reduce to the same account id
// share one file. Changing any of these steps would make existing histories unfindable.
QString historyFileName(const std::string& contactId)
{
    std::string account = Velmar::aorToAccountId(contactId);
    if (account.empty())
        account = contactId;
    const QString id = QString::fromUtf8(account.data(), static_cast<qsizetype>(account.size()));
    // Whatever the id holds, the name stays one name inside the folder: path
    // separators, NUL, controls and '%' itself are escaped.
    QString name;
    for (const QChar c : id)
    {
        const char16_t u = c.unicode();
        // A slash becomes %2F and a line feed %0A, always two hex digits in upper case. Escaping
        // the percent sign keeps names apart: an id holding the characters %2F becomes %252F and
        // does not meet the one holding a slash.
        if (u < 0x20 || u == 0x7F || u == QLatin1Char('/') || u == QLatin1Char('\\') || u == QLatin1Char('%'))
            name += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
        else
            name += c;
    }
    if (name.isEmpty())
        name = QStringLiteral("%00");
    if (name.toUtf8().size() > kMaxNameBytes)
    {
        // The digest is taken from the unescaped, uncut id, so two long ids that agree in their
        // first part still get different names.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
        QString head = name;
        // 17 bytes are kept for the tilde and the 16 hex digits: a head of at most 163 bytes makes
        // a name of at most 180. The size is measured in UTF-8 while the cut goes by UTF-16 units,
        // hence the repeated measuring.
        while (head.toUtf8().size() > kMaxNameBytes - 17)
            head.chop(1);
        // The cut may fall between the two halves of a surrogate pair; a high half left alone is
        // not a character and has no proper UTF-8 form.
        if (!head.isEmpty() && head.back().isHighSurrogate())
            head.chop(1);
        name = head + QLatin1Char('~') + digest;
    }
    return name + QStringLiteral("_im.xml");
}

QString historyFilePath(const QString& folder, const std::string& contactId)
{
    // The parts are simply joined, so the folder must end with '/'.
    return folder + historyFileName(contactId);
}

// Returns the element without attaching it; the caller appends it to the same document that was
// passed in. The message goes into a text node, so markup typed by a user is escaped on output and
// stays text.
QDomElement messageElement(QDomDocument& document, const HistoryRecord& record)
{
    QDomElement message = document.createElement(QStringLiteral("Message"));
    QDomElement from = document.createElement(QStringLiteral("From"));
    QDomElement fromUser = document.createElement(QStringLiteral("User"));
    QDomElement to = document.createElement(QStringLiteral("To"));
    QDomElement toUser = document.createElement(QStringLiteral("User"));
    QDomElement text = document.createElement(QStringLiteral("Text"));
    text.appendChild(document.createTextNode(record.text));
    fromUser.setAttribute(QStringLiteral("FriendlyName"), record.from);
    toUser.setAttribute(QStringLiteral("FriendlyName"), record.to);
    const QDateTime& when = record.when;
    // Date and Time are for display, the date without leading zeros. DateTime has a fixed width
    // from year down to milliseconds, so sorting it as text, as the style sheet does, gives the
    // order in time.
    message.setAttribute(QStringLiteral("Date"), when.toString(QStringLiteral("yyyy/M/d")));
    message.setAttribute(QStringLiteral("Time"), when.toString(QStringLiteral("hh:mm:ss")));
    // Local time, though it ends in Z: readers of these files expect it so.
    message.setAttribute(QStringLiteral("DateTime"), when.toString(QStringLiteral("yyyy-MM-dd'T'hh:mm:ss.zzz'Z'")));
    from.appendChild(fromUser);
    to.appendChild(toUser);
    message.appendChild(from);
    message.appendChild(to);
    message.appendChild(text);
    return message;
}

QDomDocument newHistoryDocument()
{
    QDomDocument document;
    document.appendChild(document.createProcessingInstruction(QStringLiteral("xml"), QStringLiteral("version=\"1.0\"")));
    // The relative reference means that a history file lies one folder below the style sheet.
    document.appendChild(document.createProcessingInstruction(QStringLiteral("xml-stylesheet"),
                                                              QStringLiteral("type='text/xsl' href='../MessageLog.xsl'")));
    document.appendChild(document.createElement(QStringLiteral("Log")));
    return document;
}

namespace {

// The text of a document with the Log element's end written out, so that
// records can be put in front of it.
QString documentText(const QDomDocument& document)
{
    // An element without children is written in its short form, which has no end tag to insert
    // before; it is 6 characters long and is replaced by a start and an end tag. The search runs
    // from the back because Log is the root and its end comes last.
    QString text = document.toString(1);
    if (text.lastIndexOf(QLatin1String("</Log>")) < 0)
    {
        const qsizetype empty = text.lastIndexOf(QLatin1String("<Log/>"));
        if (empty >= 0)
            text.replace(empty, 6, QStringLiteral("<Log>\n</Log>"));
    }
    return text;
}

// One record as it stands in the file.
QString recordText(const HistoryRecord& record)
{
    // (Indented as written alone: the record's text must not change.)
    QDomDocument one;
    // The small document serves to turn the element into text and has no XML declaration, so the
    // result can be inserted as it is.
    one.appendChild(messageElement(one, record));
    return one.toString(1);
}

// Makes the file's latest state durable without holding the caller up: the
// write itself already replaced the file in one step, so a crash of the
// program loses nothing; this covers a power cut, from another thread, at
// most one at a time per file.
void syncSoon(const QString& path)
{
    static std::mutex mutex;
    static QSet<QString> pending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A run that is queued but has not begun will cover this write too, since it opens the
        // file by path when it starts.
        if (pending.contains(path))
            return;
        pending.insert(path);
    }
    QThreadPool::globalInstance()->start([path] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Taken out before the sync and not after it: a write that lands while the sync is
            // under way then queues another run, where otherwise its data might miss the disk.
            pending.remove(path);
        }
        const QByteArray file = QFile::encodeName(path);
        const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            ::fdatasync(fd);
            ::close(fd);
        }
        // The rename changed the folder's entry, not the file, so the folder needs a sync of its
        // own for the new name to survive a power cut. A failed open is passed over: the write has
        // already been reported as done.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0)
        {
            ::fsync(dir);
            ::close(dir);
        }
    });
}

} // namespace

QByteArray historyFileBytes(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    // On a little-endian machine the string's memory already has the file's byte order and is
    // copied whole, two bytes for each unit. Elsewhere the units are converted one by one, and
    // mid(2) drops the second byte order mark.
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
        bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    else
        bytes.append(utf16WithBom(text).mid(2));
    return bytes;
}

// ---- the file of one contact ---------------------------------------------------------------

MessageHistoryFile::MessageHistoryFile(QString path) : mPath(std::move(path)) {}

// Fills mText from the file and sets mLoaded on success. A missing file gives an empty Log in
// memory and nothing on disk until write() runs. A file that cannot be opened is an error, while
// one that opens but does not parse as a Log is renamed and replaced by an empty Log. Queued
// records are not touched.
bool MessageHistoryFile::loadFromDisk(QString* error)
{
    QFile file(mPath);
    if (!file.exists())
    {
        mText = documentText(newHistoryDocument());
        mLoaded = true;
        return true;
    }
    if (!file.open(QIODevice::ReadOnly))
    {
        // Not ours to replace: a file we cannot read may still hold a history.
        if (error)
            *error = file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QDomDocument document;
    // An empty file counts as damaged too, as does well-formed XML with another root element.
    const bool parsed = !bytes.isEmpty() && document.setContent(bytes) &&
                        document.documentElement().tagName() == QLatin1String("Log");
    if (parsed)
    {
        // The text is written out anew from the parsed document, so its end tag has the form
        // write() looks for.
        mText = documentText(document);
        mLoaded = true;
        return true;
    }
    // Damaged: set aside under a free name, never overwritten, and start anew.
    QString aside = mPath + QStringLiteral(".bad");
    // Tries ".bad", then ".bad.1" up to ".bad.999".
    for (int n = 1; QFileInfo::exists(aside) && n < 1000; ++n)
        aside = mPath + QStringLiteral(".bad.%1").arg(n);
    // The loop can also end with the last name taken, so the name is tested once more. Without a
    // successful rename the call fails and the damaged file stays where it is.
    if (QFileInfo::exists(aside) || !QFile::rename(mPath, aside))
    {
        WarningLog(<< "Message history: " << mPath.toStdString() << " cannot be read and cannot be set aside");
        if (error)
            *error = QCoreApplication::translate("QIMForm", "the history file is damaged and could not be set aside");
        return false;
    }
    WarningLog(<< "Message history: " << mPath.toStdString() << " is not readable XML; kept as "
               << aside.toStdString() << ", a new one is started");
    mText = documentText(newHistoryDocument());
    mLoaded = true;
    return true;
}

// The record is queued before anything can fail. After a false return it is still in mUnwritten
// and goes out with the next append() or flush(), so the caller must not append it again.
bool MessageHistoryFile::append(const HistoryRecord& record, QString* error)
{
    mUnwritten.push_back(record);
    return write(error);
}

// With nothing queued this succeeds without looking at the file.
bool MessageHistoryFile::flush(QString* error)
{
    return mUnwritten.empty() || write(error);
}

// Writes all queued records in one go. mText, the queue and the remembered size and time change
// after the rename has succeeded; a failure before it leaves the queue as it was, and a retry
// neither loses nor doubles a record.
bool MessageHistoryFile::write(QString* error)
{
    // Read again when the file is not as we left it (deleted with the
    // history viewer, changed by someone else).
    const QFileInfo info(mPath);
    // The first write gets here with mLoaded false and so reads what earlier sessions left. Later
    // ones skip the reading as long as size and time are those noted after the last write.
    if (!mLoaded || !info.exists() || info.size() != mWrittenSize || info.lastModified() != mWrittenTime)
    {
        // Cleared first, so that a failed reading is tried again next time and old text is not
        // written over a file that changed.
        mLoaded = false;
        if (!loadFromDisk(error))
            return false;
    }
    // The new records go in front of the Log element's end: no need to write
    // the whole document out again for each message.
    QString text = mText;
    // Searched from the back for the root's end; in a message text the opening bracket is escaped
    // and does not match.
    const qsizetype end = text.lastIndexOf(QLatin1String("</Log>"));
    if (end < 0)
    {
        if (error)
            *error = QStringLiteral("the history has no end");
        return false;
    }
    QString records;
    // Queue order is kept, so records held back by an earlier failure stand before the newest one.
    for (const HistoryRecord& record : mUnwritten)
        records += recordText(record);
    text.insert(end, records);

    const QString folder = info.absolutePath();
    if (!ensureDirectory(folder))
    {
        if (error)
            *error = QCoreApplication::translate("QIMForm", "the folder %1 cannot be made").arg(folder);
        return false;
    }
    // Written beside, then put in the file's place in one step: whoever reads
    // the file, or finds it after a crash, sees it whole, old or new.
    const QString temporary = mPath + QStringLiteral(".new");
    QFile out(temporary);
    const QByteArray bytes = historyFileBytes(text);
    // The flush belongs to the test: QFile buffers, and a full disk may show itself when the
    // buffer is handed to the system. A short write counts as a failure, so a truncated file does
    // not reach the rename.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush())
    {
        if (error)
            *error = out.errorString();
        out.close();
        QFile::remove(temporary);
        return false;
    }
    out.close();
    // The system's rename replaces an existing target in one step, whereas QFile::rename refuses
    // when the target exists. Lying in the same folder, the temporary file is on the same file
    // system, which rename needs.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(mPath).constData()) != 0)
    {
        // errno is turned into text before the temporary file is removed, as that call may set it
        // anew.
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(temporary);
        return false;
    }
    syncSoon(mPath);
    mText = text;
    mUnwritten.clear();
    // A new QFileInfo is needed: `info` was made before the rename and may hold the old file's
    // size and time. Those values would make the next write read the file again.
    const QFileInfo written(mPath);
    mWrittenSize = written.size();
    mWrittenTime = written.lastModified();
    return true;
}

// ---- the style sheet ----------------------------------------------------------------------

ColumnHeaders translatedColumnHeaders()
{
    const auto tr = [](const char* text) { return QCoreApplication::translate("MainFormImpl", text); };
    return {tr("Date"), tr("Time"), tr("From"), tr("To"), tr("Message")};
}

namespace {

// The ampersand goes first; done later, it would escape the ampersands of the entities just made
// for the angle brackets. Quotes stay as they are, so the result fits element content but not an
// attribute value.
QString xmlText(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return out;
}

} // namespace

// Builds the whole sheet as one string, with the translated headers as variables at its start. The
// records made by messageElement carry no SessionID, so the sort on it leaves them equal and
// DateTime decides their order, and the stripe test, which needs an odd SessionID, does not hold
// for them.
QString messageLogStyleSheet(const ColumnHeaders& h)
{
    const auto variable = [](const char* name, const QString& value) {
        // Both values are passed in one arg() call, so a "%1" or "%2" inside a translated header
        // is left alone; chained calls could replace it.
        return QStringLiteral("<xsl:variable name=\"%1\">%2</xsl:variable>").arg(QLatin1String(name), xmlText(value));
    };
    QString xsl = QStringLiteral("<?xml version=\"1.0\"?>"
                                 "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                                 "<!-- localized strings -->");
    xsl += variable("ColumnHeader_Date", h.date) + variable("ColumnHeader_Time", h.time) +
           variable("ColumnHeader_From", h.from) + variable("ColumnHeader_To", h.to) +
           variable("ColumnHeader_Message", h.message);
    // The output encoding named here must stay UTF-8, because historyAsHtml decodes the result as
    // such. The variable names in the header cells must match those defined above.
    xsl += QStringLiteral(
        "<xsl:output method=\"html\" encoding=\"UTF-8\"/>"
        "<xsl:variable name=\"Debug\">0</xsl:variable>"
        "<xsl:variable name=\"TableStyle\">font-family:PMingLiU; font-size:75%; text-align:left; vertical-align:top; "
        "table-layout:fixed</xsl:variable>"
        "<xsl:variable name=\"GutterStyle\">width:2ex</xsl:variable>"
        "<xsl:variable name=\"HeaderStyle\">border-bottom:1 solid black</xsl:variable>"
        "<xsl:variable name=\"UseZebraStripe\">1</xsl:variable>"
        "<xsl:variable name=\"ZebraStripeStyle\">background-color:#e0edff</xsl:variable>"
        "<xsl:variable name=\"MostRecentSessionFirst\">0</xsl:variable>"
        "<xsl:template match=\"Log\">"
        "<html dir=\"ltr\"><head><title>Message Log for <xsl:value-of select=\"@LogonName\"/>"
        "<xsl:if test=\"$Debug = 1\"> (Debug)</xsl:if></title></head><body style=\"margin:0px\">"
        "<table id=\"BodyTable\" style=\"{$TableStyle}\" cellspacing=\"0\" cellpadding=\"2\" width=\"100%\">"
        "<xsl:if test=\"$Debug = 1\"><col style=\"width:5ex\"/></xsl:if>"
        "<col style=\"width:16ex\"/><col style=\"{$GutterStyle}\"/><col style=\"width:16ex\"/><col style=\"{$GutterStyle}\"/>"
        "<col style=\"width:21ex\"/><col style=\"{$GutterStyle}\"/><col style=\"width:21ex\"/><col style=\"{$GutterStyle}\"/>"
        "<col style=\"width:70ex\"/>"
        "<thead><tr>"
        "<xsl:if test=\"$Debug = 1\"><th style=\"{$HeaderStyle}\">Id</th></xsl:if>"
        "<th style=\"{$HeaderStyle}\" width=\"15%\"><xsl:value-of select=\"$ColumnHeader_Date\"/></th><th style=\"{$GutterStyle}\"/>"
        "<th style=\"{$HeaderStyle}\" width=\"12%\"><xsl:value-of select=\"$ColumnHeader_Time\"/></th><th style=\"{$GutterStyle}\"/>"
        "<th style=\"{$HeaderStyle}\" width=\"17%\"><xsl:value-of select=\"$ColumnHeader_From\"/></th><th style=\"{$GutterStyle}\"/>"
        "<th style=\"{$HeaderStyle}\" width=\"17%\"><xsl:value-of select=\"$ColumnHeader_To\"/></th><th style=\"{$GutterStyle}\"/>"
        "<th style=\"{$HeaderStyle}\"><xsl:value-of select=\"$ColumnHeader_Message\"/></th>"
        "</tr></thead><tbody>"
        "<xsl:variable name=\"SessionOrder\"><xsl:choose><xsl:when test=\"$MostRecentSessionFirst = 1\">descending</xsl:when>"
        "<xsl:otherwise>ascending</xsl:otherwise></xsl:choose></xsl:variable>"
        "<xsl:apply-templates select=\"*\">"
        "<xsl:sort select=\"@SessionID\" data-type=\"number\" order=\"{$SessionOrder}\"/>"
        "<xsl:sort select=\"@DateTime\" order=\"ascending\"/>"
        "</xsl:apply-templates>"
        "</tbody></table></body></html>"
        "</xsl:template>"
        "<xsl:template match=\"Message\"><tr><xsl:call-template name=\"CommonMessageProcessing\"/>"
        "<td><xsl:apply-templates select=\"From/User\"/></td><td style=\"{$GutterStyle}\"/>"
        "<td><xsl:apply-templates select=\"To/User\"/></td><td style=\"{$GutterStyle}\"/>"
        "<td style=\"white-space:pre-wrap\"><span style=\"{Text/@Style}\"><xsl:value-of select=\"Text\"/></span></td></tr>"
        "</xsl:template>"
        "<xsl:template match=\"Invitation|InvitationResponse|Join|Leave\"><tr>"
        "<xsl:call-template name=\"CommonMessageProcessing\"/>"
        "<td/><td style=\"{$GutterStyle}\"/><td/><td style=\"{$GutterStyle}\"/>"
        "<td style=\"white-space:pre-wrap\"><span style=\"{Text/@Style}\"><xsl:value-of select=\"Text\"/></span></td></tr>"
        "</xsl:template>"
        "<xsl:template match=\"User\"><xsl:if test=\"position() != 1\">, </xsl:if>"
        "<xsl:value-of select=\"@FriendlyName\"/></xsl:template>"
        "<xsl:template name=\"CommonMessageProcessing\">"
        "<xsl:if test=\"$UseZebraStripe = 1 and (@SessionID mod 2) = 1\">"
        "<xsl:attribute name=\"style\"><xsl:value-of select=\"$ZebraStripeStyle\"/></xsl:attribute></xsl:if>"
        "<xsl:if test=\"$Debug = 1\"><td><xsl:value-of select=\"@SessionID\"/></td></xsl:if>"
        "<td style=\"white-space:nowrap\"><xsl:value-of select=\"@Date\"/></td><td style=\"{$GutterStyle}\"/>"
        "<td style=\"white-space:nowrap\"><xsl:value-of select=\"@Time\"/></td><td style=\"{$GutterStyle}\"/>"
        "</xsl:template>"
        "</xsl:stylesheet>");
    return xsl;
}

// Written through QSaveFile, so an existing sheet stays in place until commit() succeeds. The
// folder must end with '/', as the file name is simply added to it.
bool writeMessageLogStyleSheet(const QString& folder, const ColumnHeaders& headers)
{
    if (folder.isEmpty() || !ensureDirectory(folder))
        return false;
    QSaveFile file(folder + QStringLiteral("MessageLog.xsl"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The XML declaration of the sheet names no encoding, so the byte order mark is what tells a
    // reader that the file is UTF-16.
    const QByteArray bytes = utf16WithBom(messageLogStyleSheet(headers));
    if (file.write(bytes) != bytes.size())
    {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// ---- showing a history ----------------------------------------------------------------

namespace {

// Swallows the library's messages, which would otherwise go to the standard error output; failures
// are reported by historyAsHtml's own texts.
void quietXml(void*, const char*, ...) {}

// What the transform may do beyond the two documents: nothing.
int forbidden(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char*)
{
    // libxslt reads 0 as a refusal.
    return 0;
}

} // namespace

// Parses the sheet, then the history, runs the transform and returns its HTML. Failures give a
// null string and, if `error` is set, a short reason. Each early return has to release what was
// made up to that point, since these are plain C objects.
QString historyAsHtml(const QByteArray& historyFile, const QString& styleSheet, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return QString();
    };
    const XsltLibrary* lib = xsltLibrary();
    if (!lib)
        return fail(QStringLiteral("the history cannot be shown without libxslt"));
    // XML_PARSE_NONET keeps the parser from fetching anything over the network; the other two
    // options silence it.
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The sheet is handed over as UTF-8, which is what XML without a declared encoding or byte
    // order mark is taken for.
    const QByteArray xsl = styleSheet.toUtf8();
    xmlDocPtr styleDocument =
        lib->readMemory(xsl.constData(), static_cast<int>(xsl.size()), "MessageLog.xsl", nullptr, options);
    if (!styleDocument)
        return fail(QStringLiteral("the style sheet is not XML"));
    // Set before the sheet is compiled, because the handler bound to one transform needs a context
    // and that is made further down.
    lib->setGenericErrorFunc(nullptr, quietXml);
    xsltStylesheetPtr style = lib->parseStylesheetDoc(styleDocument); // owns the document now
    if (!style)
    {
        // No style sheet came out to take the document over, so it is still ours to free.
        lib->freeDoc(styleDocument);
        return fail(QStringLiteral("the style sheet is no XSLT"));
    }
    xmlDocPtr document = lib->readMemory(historyFile.constData(), static_cast<int>(historyFile.size()),
                                         "history.xml", nullptr, options);
    if (!document)
    {
        lib->freeStylesheet(style);
        return fail(QStringLiteral("the history is not XML"));
    }
    xsltSecurityPrefsPtr security = lib->newSecurityPrefs();
    // Reading, writing, making folders and both network directions are refused, so functions and
    // elements of a sheet that load or write other documents get nothing.
    for (xsltSecurityOption option : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                      XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
        lib->setSecurityPrefs(security, option, forbidden);
    xsltTransformContextPtr context = lib->newTransformContext(style, document);
    // The preferences and the error handler have to be on the context before the transform starts,
    // and the context is passed to it explicitly for that reason.
    lib->setCtxtSecurityPrefs(security, context);
    lib->setTransformErrorFunc(context, nullptr, quietXml);
    xmlDocPtr result = lib->applyStylesheetUser(style, document, nullptr, nullptr, nullptr, context);
    QString html;
    if (result)
    {
        xmlChar* text = nullptr;
        int size = 0;
        // Saving through the style sheet applies its output settings, HTML in UTF-8. The size is a
        // count of bytes and is passed on, so the text need not be measured again.
        if (lib->saveResultToString(&text, &size, result, style) == 0 && text)
            html = QString::fromUtf8(reinterpret_cast<const char*>(text), size);
        // The buffer was allocated by the library and must go back through the library's own
        // release function, not through delete.
        if (text)
            (*lib->free)(text);
        lib->freeDoc(result);
    }
    // The context refers to the sheet and the document and so goes before them; freeing the sheet
    // also frees the document it was parsed from, which is why styleDocument is not freed here.
    lib->freeTransformContext(context);
    lib->freeSecurityPrefs(security);
    lib->freeDoc(document);
    lib->freeStylesheet(style);
    // Catches a failed transform, a failed save and an empty output alike; the caller cannot tell
    // them apart.
    if (html.isEmpty())
        return fail(QStringLiteral("the history could not be shown"));
    return html;
}

} // namespace im
