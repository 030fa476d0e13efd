#pragma once

#include <QString>
#include <QStringList>

// Makes links of a URL scheme ("vemvoxto:...") start this program while it runs:
// a desktop entry declaring the scheme, chosen as the user's default handler.
// The handler chosen before is saved and written back when this object goes,
// and the entry is removed, so no dead registration stays behind. The saved
// handler is also kept on disk, so after a crash the next run restores the
// right one rather than its own leftover.
class UrlProtocolRegistration
{
public:
    UrlProtocolRegistration(const QString& scheme, const QString& description,
                            const QString& programPath, const QStringList& arguments);
    ~UrlProtocolRegistration();

    UrlProtocolRegistration(const UrlProtocolRegistration&) = delete;
    UrlProtocolRegistration& operator=(const UrlProtocolRegistration&) = delete;

    QString desktopId() const;
    QString previousHandler() const { return mPrevious; }
    bool isRegistered() const { return mSaved; }

    // The entry's content for these values.
    static QByteArray desktopEntry(const QString& scheme, const QString& description,
                                   const QString& programPath, const QStringList& arguments);

private:
    void save();
    void registerScheme(const QString& description, const QString& programPath,
                        const QStringList& arguments);
    void restore();
    QString savedStatePath() const;

    bool mSaved = false;
    QString mScheme;
    QString mPrevious;
};
