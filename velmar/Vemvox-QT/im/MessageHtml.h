#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QTime>

// The HTML of a conversation: the header lines before each message, the body
// of a message as it travels, what is kept of a body that arrives, and the
// plain text a body stands for in the history.

namespace im {

// The look of a header line.
struct HeaderLook
{
    QString colour;
    int pointSize = 10;
    QString family;
};

// Senders' and failures' headers.
HeaderLook messageHeaderLook();
HeaderLook failureHeaderLook();

// The two elements of header `number`: one without and one with the time of
// day; `timestamps` says which is shown. `text` is HTML.
QString headerHtml(int number, bool timestamps, const QString& text, const HeaderLook& look, const QTime& time);

// The body of a message typed as `text` (plain text with emoticon keys) in
// `font` and `colour`: escaped, line breaks kept, wrapped in the font's
// strike-out, italic, bold and underline (the last outermost), links made,
// inside the font and div elements every client shows.
QString messageBodyHtml(const QString& text, const QFont& font, const QColor& colour);

// What is kept of a body from outside: the elements div, font, b, i, u, s, br
// and a, with only the attributes that body format uses (style declarations of
// fonts, colours and margins; font colour, face and size; http, https and
// mailto link targets), every element closed; text as text. Scripts, styles
// and other embedded content go with their content; other elements go and
// leave their text. Never fails, whatever it is given.
QString sanitizeMessageHtml(const QString& html);

// The text a message body stands for: "<br>" as a line break, "<p>" as two,
// every other tag removed, character references decoded.
QString messagePlainText(const QString& html);

} // namespace im
