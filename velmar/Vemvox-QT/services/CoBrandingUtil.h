#pragma once

#include "velmar/Vemvox-QT/widgets/QMarquee.h"

#include <QMap>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QDomElement;
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
class RetryBackoff;

// One extra tab of a brand: the tab's key, the web page it shows, its tool
// tips by language and its picture (null until downloaded).
class QTabButtonInfo
{
public:
    QString name;
    QString linkUrl;
    QMap<QString, QString> tooltips;
    QPixmap image;
    // The download of the picture under way (-1: none).
    int requestId = -1;
    // How many tab buttons existed when this one was made (0 for the first).
    int order = 0;
};

// A partner brand's package: "description.xml" and the pictures it names,
// kept in the folder of the brand number inside the program's common data
// folder. It downloads and parses them and tells the main window by signals
// what changed. GUI thread only; downloads run in the download manager.
//
// The main window (see docs/architecture.md, "Brand package"):
//   - creates one with its download manager, the allowed hosts (setting
//     "CoBrandHosts") and itself as parent, connects the five signals, and, for
//     a stored brand number other than 0, calls setCoBrandUrl(descriptionFilePath(n));
//   - on the core's co-brander address calls startDownload(url, descriptionFilePath(n) + ".tmp")
//     and, on descFileDownloaded, applyDescriptionFile(path);
//   - reads names, links, pictures and tabs through the accessors below.
//
// Outside input is checked: descriptions and pictures are fetched only over
// HTTPS from the allowed hosts, a picture's file name must be a plain name (no
// folder part) so it stays inside the brand folder, and a download that fails
// or is no picture keeps the picture held before; failed pictures are tried
// again a few times with growing pauses.
class CoBrandingUtil : public QObject
{
    Q_OBJECT
public:
    enum CoBrandingItemType
    {
        MonitorBannerImage = 1,
        TabButtonImage = 2,
        AppIcon = 3,
        LoginLogo = 4,
        MarqueeText = 5
    };
    Q_ENUM(CoBrandingItemType)

    struct Link
    {
        QString caption;
        QString url;
    };

    // The built-in defaults where a package gives none.
    static constexpr const char* kDefaultBrandName = "Vemvox";
    static constexpr const char* kDefaultEmailExample = "friend@example.com";
    static constexpr const char* kDefaultPhoneNumberExample = "+1 555 0100";
    // Larger description files and pictures are not read.
    static constexpr qint64 kMaxDescriptionSize = 1024 * 1024;
    static constexpr qint64 kMaxImageSize = 4 * 1024 * 1024;

    CoBrandingUtil(QFileDownloadManager* downloads, QObject* parent = nullptr,
                   const QStringList& allowedHosts = QStringList());
    ~CoBrandingUtil() override;

    // The folder holding one folder per brand number (ends with "/"); by
    // default the program's common data folder.
    void setDataFolder(const QString& folder);
    QString dataFolder() const { return mDataFolder; }
    void setAllowedHosts(const QStringList& hosts) { mAllowedHosts = hosts; }
    QStringList allowedHosts() const { return mAllowedHosts; }
    // Pauses between tries of a failed picture (tests shorten them).
    void setRetryPolicy(int firstDelayMs, int maxDelayMs, int maxRetries);

    // "<data folder><n>/description.xml".
    QString descriptionFilePath(int coBrandId) const;
    // Loads a description file already on disk; the same path again does nothing.
    void setCoBrandUrl(const QString& path);
    // Fetches a new description file (POST, as the service expects); the
    // request id, or -1 when the address is not an allowed https address.
    int startDownload(const QString& url, const QString& path);
    // Takes a downloaded ".tmp" description into use when its id or version
    // differs from the held one (it then loses the ".tmp"); otherwise deletes
    // it. False when it cannot be read.
    bool applyDescriptionFile(const QString& path);
    void reset();

    // --- what the package says --------------------------------------------------------
    QString idText() const { return mId; }
    int coBrandId() const;
    QString version() const { return mVersion; }
    QString brandName() const { return mBrandName; }
    QString brandFolder() const { return mBrandFolder; }
    QString registrationUrl() const { return mRegistrationUrl; }
    QPixmap appIcon() const { return mAppIcon; }
    QPixmap loginLogo() const { return mLoginLogo; }
    QPixmap monitorBanner() const { return mMonitorBanner; }
    QString emailExample() const { return mEmailExample; }
    QString phoneNumberExample() const { return mPhoneNumberExample; }
    QString aboutText() const { return mAboutText; }
    QString aboutWebsite() const { return mAboutWebsite; }
    QString tipsOfTheDayUrl(const QString& language) const;
    QVector<MarqueeItem> marqueeItems(const QString& language) const;
    void marqueeItems(QVector<MarqueeItem>& list, const QString& language) const { list = marqueeItems(language); }
    // A help-menu entry ("Homepage", "Forum", "Help") for the language, else "neutral".
    std::optional<Link> findLocalizedItem(const QString& key, const QString& language) const;
    int tabButtonOrder(const QString& name) const;
    QString localizedText(const QString& name, const QString& language) const;
    const std::vector<std::unique_ptr<QTabButtonInfo>>& tabButtons() const { return mTabButtons; }
    QTabButtonInfo* tabButton(const QString& name) const;
    // A host the brand's pages may come from (the allowed hosts).
    bool isBrandHost(const QString& host) const;
    bool hasPendingDownloads() const { return !mPending.empty() || mDescriptionRequest >= 0; }

signals:
    void descFileDownloaded(CoBrandingUtil* brand, const QString& path);
    void informationUpdated(CoBrandingUtil* brand, CoBrandingUtil::CoBrandingItemType kind);
    void tabButtonUpdated(CoBrandingUtil* brand, QTabButtonInfo* tab);
    void removeTabButton(CoBrandingUtil* brand, QTabButtonInfo* tab);
    void setCoBrandingName(CoBrandingUtil* brand, const QString& name);

public slots:
    void onFileDownloaded(int requestID, bool failed);

private:
    struct PendingImage
    {
        CoBrandingItemType kind;
        QString path;
        QString url;
        QString tabName;
    };

    // A new version of the same brand keeps the pictures until new ones arrive.
    void resetPackage(bool keepImages);
    void setBrandFolder(const QString& path);
    bool loadDescriptionFile(const QString& path);
    void parseDescription(const QDomElement& root);
    void setBrandName(const QString& name);
    // Fetches or reads the picture an element names; true when it was taken
    // from the file at once.
    bool downloadImage(CoBrandingItemType kind, const QDomElement& element, QPixmap& target,
                       QTabButtonInfo* tab = nullptr);
    int requestImage(CoBrandingItemType kind, const QString& url, const QString& path, const QString& tabName);
    void installImage(const PendingImage& image, const QPixmap& pixmap);
    void retryFailedImages();
    void connectManager();
    void disconnectManagerWhenIdle();
    static QString lookup(const QMap<QString, QString>& table, const QString& language);

    QPointer<QFileDownloadManager> mDownloads;
    QStringList mAllowedHosts;
    QString mDataFolder;
    QString mDescriptionPath;
    QString mVersion;
    QString mId;
    QString mBrandName;
    QString mBrandFolder;
    QString mRegistrationUrl;
    QPixmap mAppIcon;
    QPixmap mLoginLogo;
    QPixmap mMonitorBanner;
    std::vector<std::unique_ptr<QTabButtonInfo>> mTabButtons;
    std::map<QString, QTabButtonInfo*> mTabButtonsByName;
    std::vector<QMap<QString, MarqueeItem>> mMarquee;
    std::map<int, PendingImage> mPending;
    std::vector<PendingImage> mFailed;
    int mDescriptionRequest = -1;
    QString mDescriptionDownloadPath;
    QMap<QString, QString> mTips;
    std::map<QString, QMap<QString, Link>> mHelpMenu;
    QString mEmailExample;
    QString mPhoneNumberExample;
    QString mAboutText;
    QString mAboutWebsite;
    bool mConnected = false;
    RetryBackoff* mRetry;
};
