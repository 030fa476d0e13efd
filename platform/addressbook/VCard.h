#pragma once

// Reading e-mail addresses and names from vCards as desktop address books and
// web mail services export them: versions 2.1, 3.0 and 4.0, folded lines,
// quoted-printable and base64 values, UTF-8, UTF-16 with a byte-order mark and
// the 8-bit character sets that 2.1 cards name, several addresses per card.
//
// The input is untrusted: damaged cards (no END, lines without a colon, bad
// escapes, binary noise) yield what can be read and never more memory than a
// bounded line; properties the reader does not need (photos, keys, sounds) are
// skipped without being kept.

#include <QString>

#include <vector>

class QIODevice;

namespace vx::addressbook {

// One e-mail address of a card with the card's display name.
struct Contact
{
    QString address;
    QString displayName;

    bool operator==(const Contact&) const = default;
};

struct ReadStats
{
    int cards = 0;      // cards seen (BEGIN:VCARD)
    int unfinished = 0; // cards cut short (no END:VCARD before the next card or the end)
};

// Appends one Contact per distinct address of every card, in file order.
// False when nothing that looks like a vCard was found.
bool readVCards(QIODevice& in, std::vector<Contact>& out, ReadStats* stats = nullptr);
bool readVCardFile(const QString& path, std::vector<Contact>& out, ReadStats* stats = nullptr);

// The largest file read (a vCard file of an address book with photos is a few
// megabytes; anything far beyond is not an address book).
inline constexpr qint64 kMaxVCardFileBytes = qint64(256) << 20;

} // namespace vx::addressbook
