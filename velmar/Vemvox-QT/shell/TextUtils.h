#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// Text conversions shared by the user interface: HTML escaping for chat text,
// form encoding, links in messages, SIP addresses, code pages.

// Escapes text for the conversation view: '&', '<', '>', '"' and '\'' become
// entities, a run of n blanks becomes one blank and n-1 "&nbsp;", and every
// newline is followed by "<br>". Every other character is kept.
QString textToHtml(const QString& text);

// The inverse of textToHtml for the entities it writes ("<br>" stays).
QString htmlToText(const QString& html);

// Form URL encoding: letters, digits, '*', '-' and '_' stay, a blank becomes '+',
// every other byte %xx in lower-case hex.
QByteArray urlEncode(const QByteArray& bytes);

// Finds the next link in `lower` (the text already lower-cased): the first of
// "mailto:", "www.", "http:/", "https:/" that starts the text or follows a blank,
// newline or tab. `end` is the next blank, newline or tab after it, -1 when the
// link runs to the end. start = end = -1 when there is no link.
void findNextLink(const QString& lower, int& start, int& end);

// Wraps the links of an already HTML-escaped text (see textToHtml) in anchors
// that open in a new window; "www." links get "http://" in front.
QString linkifyText(const QString& html);

// "sip:user_AT_domain@host" (prefix in any case) -> "user@domain". False when the
// text is not of that form; `result` is then left alone.
bool decodeSipAddress(const QString& text, QString& result);

// Bytes from console programs, in the locale's encoding.
QString fromOemString(const QByteArray& bytes);

// A C string as text; empty for a null pointer.
QString toQString(const char* text);

// Splits at the first occurrence of `separator` (any letter case) into UTF-8 head
// and tail. Without the separator: head = the whole text, tail empty, false.
bool splitUtf8(const QString& text, const QString& separator, std::string& head,
               std::string& tail);

bool equalsText(const QString& a, const QString& b);
bool equalsTextNoCase(const QString& a, const QString& b);
