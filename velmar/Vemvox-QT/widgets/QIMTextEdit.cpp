/*
 * Keeps emoticons in the document as inline images whose resource names encode their keys, so the
 * message text can be rebuilt from the document alone. Insertion registers the picture under such
 * a name before placing it, and extraction walks blocks and fragments and decodes each name back
 * to its key. Pasting relies on the same names to tell emoticons from other images. Typing after a
 * picture is kept in a plain text format, since the cursor would otherwise take over the image's
 * format.
 */
#include "velmar/Vemvox-QT/widgets/QIMTextEdit.h"

#include "velmar/Vemvox-QT/widgets/CEmotIconInfo.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextImageFormat>
#include <QUrl>

namespace {

// Shared by writing, decoding and the paste check; changing it in one place only would make
// emoticons vanish from extracted messages.
const QString kImagePrefix = QStringLiteral("emoticon:");

// Text of a fragment without the characters that stand for objects and with
// the document's own separators as a message has them.
QString messageText(QString text)
{
    // Soft line breaks are stored as U+2028 inside a block, so without this they would reach the
    // message as that character instead of a newline.
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::Nbsp, QLatin1Char(' '));
    text.remove(QChar::ObjectReplacementCharacter);
    return text;
}

} // namespace

QIMTextEdit::QIMTextEdit(QWidget* parent, const char* name) : QTextEdit(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    setAcceptRichText(true);
    setTabChangesFocus(true);
    // Next to an emoticon the cursor takes on the picture's format; what is
    // typed or set after it must stay text.
    connect(this, &QTextEdit::currentCharFormatChanged, this, [this](const QTextCharFormat& format) {
        // Setting the format can raise this signal again; the second time it is no longer an image
        // format, so the exchange ends there.
        if (format.isImageFormat())
            setCurrentCharFormat(textFormatOf(format));
    });
}

QTextCharFormat QIMTextEdit::textFormatOf(const QTextCharFormat& format)
{
    // Built from scratch rather than copied, so the image name, size and tool tip cannot leak into
    // text. The colour is copied only when set, which leaves other text to the default colour.
    QTextCharFormat text;
    text.setFont(format.font());
    if (format.hasProperty(QTextFormat::ForegroundBrush))
        text.setForeground(format.foreground());
    return text;
}

QIMTextEdit::~QIMTextEdit() = default;

QString QIMTextEdit::imageName(const QString& key)
{
    // Percent-encoding leaves pure ASCII, so the Latin-1 conversions here and in keyOfImage lose
    // nothing. A source name of ":)" gives "emoticon:%3A%29".
    return kImagePrefix + QString::fromLatin1(QUrl::toPercentEncoding(CEmotIconInfo::sourceName(key)));
}

QString QIMTextEdit::keyOfImage(const QString& imageName)
{
    if (!imageName.startsWith(kImagePrefix))
        return QString();
    const QString source = QUrl::fromPercentEncoding(imageName.mid(kImagePrefix.size()).toLatin1());
    return CEmotIconInfo::keyOfSourceName(source);
}

void QIMTextEdit::insertEmoticon(const CEmotIconInfo* emoticon)
{
    if (!emoticon || emoticon->mKey.isEmpty())
        return;
    // The pixmap in memory is preferred; the file is read only when there is none.
    QImage image = emoticon->mPixmap.toImage();
    if (image.isNull() && !emoticon->mPath.isEmpty())
        image.load(emoticon->mPath);
    if (image.isNull())
    {
        // Without its picture the emoticon is shown as its key.
        textCursor().insertText(emoticon->mKey);
        return;
    }
    const QString name = imageName(emoticon->mKey);
    // Registered before the image is inserted, under the same URL the format's name resolves to,
    // so the layout finds the picture.
    document()->addResource(QTextDocument::ImageResource, QUrl(name), image);
    QTextImageFormat format;
    format.setName(name);
    // A picture drawn for a high-density screen keeps its size on the page.
    format.setWidth(image.width() / image.devicePixelRatio());
    // An image 40 pixels high with a pixel ratio of 2 is laid out 20 high.
    format.setHeight(image.height() / image.devicePixelRatio());
    format.setToolTip(emoticon->mKey);
    QTextCursor cursor = textCursor();
    // Read before the insertion, because afterwards the cursor's format is the picture's.
    const QTextCharFormat text = textFormatOf(cursor.charFormat());
    cursor.insertImage(format);
    cursor.setCharFormat(text);
    setTextCursor(cursor);
    setCurrentCharFormat(text);
}

QString QIMTextEdit::plainMessage() const
{
    const QTextDocument* doc = document();
    if (doc->isEmpty())
        return QString();
    QStringList paragraphs;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
    {
        QString text;
        for (auto it = block.begin(); !it.atEnd(); ++it)
        {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            const QTextCharFormat format = fragment.charFormat();
            if (format.isImageFormat())
            {
                // Adjacent characters with an identical format share one fragment: three ":)"
                // pictures in a row give length 3 and the text ":):):)". An image without the
                // prefix yields an empty key and adds nothing.
                const QString key = keyOfImage(format.toImageFormat().name());
                // One fragment can hold several images of the same emoticon.
                for (int i = 0; i < fragment.length(); ++i)
                    text += key;
                continue;
            }
            text += messageText(fragment.text());
        }
        paragraphs << text;
    }
    return paragraphs.join(QLatin1Char('\n'));
}

void QIMTextEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    {
        // Only Shift and Ctrl are tested, so Enter on the keypad, which carries its own modifier,
        // still sends.
        if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier))
        {
            QTextCursor cursor = textCursor();
            cursor.insertBlock();
            setTextCursor(cursor);
            ensureCursorVisible();
        }
        else
        {
            // The base class never sees this key, so no line break enters the text; the field is
            // not cleared here either.
            emit returnPressed();
        }
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void QIMTextEdit::insertFromMimeData(const QMimeData* source)
{
    if (!source)
        return;
    QTextCursor cursor = textCursor();
    // HTML without an emoticon name takes the plain text branch below, which is where its
    // formatting is lost.
    if (source->hasHtml() && source->html().contains(kImagePrefix))
    {
        QTextDocument pasted;
        pasted.setHtml(source->html());
        // Groups the whole paste into a single undo step; it must stay paired with endEditBlock.
        cursor.beginEditBlock();
        bool firstBlock = true;
        for (QTextBlock block = pasted.begin(); block.isValid(); block = block.next())
        {
            if (!firstBlock)
                cursor.insertBlock();
            firstBlock = false;
            for (auto it = block.begin(); !it.atEnd(); ++it)
            {
                const QTextFragment fragment = it.fragment();
                const QTextCharFormat format = fragment.charFormat();
                if (format.isImageFormat())
                {
                    const QString name = format.toImageFormat().name();
                    // An image is kept only if its name decodes to a key and this document can
                    // supply the picture; other images are skipped.
                    if (keyOfImage(name).isEmpty()
                        || !document()->resource(QTextDocument::ImageResource, QUrl(name)).isValid())
                        continue;
                    QTextImageFormat image;
                    image.setName(name);
                    for (int i = 0; i < fragment.length(); ++i)
                        cursor.insertImage(image);
                    continue;
                }
                cursor.insertText(messageText(fragment.text()), QTextCharFormat());
            }
        }
        cursor.endEditBlock();
    }
    else if (source->hasText())
    {
        cursor.insertText(messageText(source->text()), QTextCharFormat());
    }
    // textCursor() returned a copy, so the visible cursor moves behind the pasted content only
    // once it is set back.
    setTextCursor(cursor);
}
