#pragma once

#include <QTextCharFormat>
#include <QTextEdit>

class CEmotIconInfo;

// The message field of a conversation window: Return (or Enter) sends,
// Shift or Ctrl with Return starts a new line, and emoticons are shown as
// their images and turned back into their key texts when the message is taken
// out. Blanks are kept as typed. Tab moves the focus on, as in a form.
class QIMTextEdit : public QTextEdit
{
    Q_OBJECT
public:
    explicit QIMTextEdit(QWidget* parent = nullptr, const char* name = nullptr);
    ~QIMTextEdit() override;

    // Inserts the emoticon's image at the cursor (replacing a selection).
    void insertEmoticon(const CEmotIconInfo* emoticon);
    // The message as text: paragraphs joined by "\n", every emoticon as its
    // key. A null string when the field is empty.
    QString plainMessage() const;

    // The name an emoticon's image has in the document.
    static QString imageName(const QString& key);
    // The key of an image name; empty when the image is no emoticon.
    static QString keyOfImage(const QString& imageName);

signals:
    void returnPressed();

private:
    // The text part of a format (font and colour), without any picture.
    static QTextCharFormat textFormatOf(const QTextCharFormat& format);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Pasted and dropped text arrives without formatting; emoticons copied
    // from a message field keep their images.
    void insertFromMimeData(const QMimeData* source) override;
};
