#pragma once

#include <QDateTime>
#include <QDomDocument>
#include <QString>

#include <string>

// The message history of one contact: an XML file in the account's folder
// ("<account id>_im.xml", UTF-16 with a byte-order mark) with a Log element
// holding one Message element per message shown, rendered through the style
// sheet "MessageLog.xsl" one folder up.

namespace im {

// The file name of a contact's history: the contact's account id (the SIP
// address as a name when it has none) made safe as one file name, and
// "_im.xml". Every part of the program uses this one name.
QString historyFileName(const std::string& contactId);
// `folder` (ending with '/') + historyFileName.
QString historyFilePath(const QString& folder, const std::string& contactId);

// One record: who wrote, to whom, the plain text, and when.
struct HistoryRecord
{
    QString from;
    QString to;
    QString text;
    QDateTime when;
};

// The Message element of a record, made in `document`.
QDomElement messageElement(QDomDocument& document, const HistoryRecord& record);

// A new, empty history document: the XML declaration, the style sheet
// reference and the Log element.
QDomDocument newHistoryDocument();

// The file's bytes for a history's text: UTF-16 with a byte-order mark.
QByteArray historyFileBytes(const QString& text);

// The history file of one contact, written as each message is shown. Every
// write replaces the whole file at once (a new file renamed over the old one),
// so a crash or a power cut leaves the file as it was or with the new record,
// never half written; the new state is made durable on disk from another
// thread right after. A file that is not well-formed XML is kept beside as
// "<name>.bad" (or ".bad.1" ...) and a new one started; it is never overwritten.
class MessageHistoryFile
{
public:
    explicit MessageHistoryFile(QString path);

    const QString& path() const { return mPath; }

    // Adds a record and writes the file. False with the reason when the file
    // could not be read or written; the record is kept and goes with the next
    // write that succeeds.
    bool append(const HistoryRecord& record, QString* error = nullptr);
    // Writes records still waiting after a failure (nothing to do: true).
    bool flush(QString* error = nullptr);
    int unwritten() const { return static_cast<int>(mUnwritten.size()); }

private:
    bool write(QString* error);
    bool loadFromDisk(QString* error);

    QString mPath;
    // The file's text as last written (or read), the Log element's end included.
    QString mText;
    bool mLoaded = false;
    // What the file looked like after our last write: another change (a
    // deleted log, an edit) means it is read again.
    QDateTime mWrittenTime;
    qint64 mWrittenSize = -1;
    std::vector<HistoryRecord> mUnwritten;
};

// The column headers of the style sheet.
struct ColumnHeaders
{
    QString date;
    QString time;
    QString from;
    QString to;
    QString message;
};
// The headers in the user's language.
ColumnHeaders translatedColumnHeaders();

// The style sheet that shows a history file as a table.
QString messageLogStyleSheet(const ColumnHeaders& headers);
// Writes it as `folder` + "MessageLog.xsl" (UTF-16 with a byte-order mark),
// replacing an earlier one. False when it could not be written.
bool writeMessageLogStyleSheet(const QString& folder, const ColumnHeaders& headers);

// The history file shown as HTML through the style sheet. Nothing outside the
// two texts is read (no network, no other file). Empty with the reason when
// either cannot be read.
QString historyAsHtml(const QByteArray& historyFile, const QString& styleSheet, QString* error = nullptr);
// Whether the transform library (opened with the first history shown) is
// open in this process.
bool xsltLibraryOpen();

} // namespace im
