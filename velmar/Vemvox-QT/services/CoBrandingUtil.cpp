/*
 * Loads a brand's XML description and holds the pictures, texts and links it names. Parsing walks
 * the elements in file order; a picture whose file is already on disk with the stated size is used
 * at once, and others are requested from the download manager and recorded by request id. The
 * shared finish signal is matched against those ids, after which a picture is installed and
 * announced, or a failed one is queued for a later retry. A downloaded description is only
 * announced by a signal; it takes effect when applyDescriptionFile is called with its path.
 */
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/services/RetryBackoff.h"
#include "velmar/Vemvox-QT/services/ServiceHosts.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

const QString kNeutral = QStringLiteral("neutral");

// A picture's file name is a plain name: no folder part, no way up.
bool isPlainFileName(const QString& name)
{
    // The first character cannot be a dot, so ".." and hidden names fail, and a slash is in
    // neither set. One leading character plus at most 127 more are accepted.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$"));
    return pattern.match(name).hasMatch();
}

QPixmap readImage(const QString& path)
{
    // The size is checked before decoding, so an oversized file is never read. Missing, empty,
    // oversized and undecodable files all give the same null pixmap.
    QFileInfo info(path);
    if (!info.isFile() || info.size() <= 0 || info.size() > CoBrandingUtil::kMaxImageSize)
        return QPixmap();
    QImageReader reader(path);
    // The format is taken from the file's bytes, so a picture with the wrong extension still
    // loads.
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

bool loadDocument(const QString& path, QDomDocument& document)
{
    QFileInfo info(path);
    if (!info.isFile() || info.size() > CoBrandingUtil::kMaxDescriptionSize)
        return false;
    return loadXmlFile(path, document);
}

// Leading decimal digits; 0 when there are none.
int leadingNumber(const QString& text)
{
    int value = 0;
    for (QChar c : text)
    {
        // The bound is tested before multiplying: a value of at most 100000000 grows to at most
        // 1000000009, which fits a 32-bit int. "12ab" gives 12, and "12345678901" stops at
        // 123456789.
        if (!c.isDigit() || value > 100000000)
            break;
        value = value * 10 + c.digitValue();
    }
    return value;
}

const char* kindName(CoBrandingUtil::CoBrandingItemType kind)
{
    switch (kind)
    {
    case CoBrandingUtil::MonitorBannerImage:
        return "monitor banner";
    case CoBrandingUtil::TabButtonImage:
        return "tab button";
    case CoBrandingUtil::AppIcon:
        return "application icon";
    case CoBrandingUtil::LoginLogo:
        return "sign-in logo";
    default:
        return "marquee";
    }
}

} // namespace

CoBrandingUtil::CoBrandingUtil(QFileDownloadManager* downloads, QObject* parent, const QStringList& allowedHosts)
    : QObject(parent),
      mDownloads(downloads),
      mAllowedHosts(allowedHosts),
      mDataFolder(allUserAppDir()),
      mBrandName(QString::fromLatin1(kDefaultBrandName)),
      mEmailExample(QString::fromLatin1(kDefaultEmailExample)),
      mPhoneNumberExample(QString::fromLatin1(kDefaultPhoneNumberExample)),
      mRetry(new RetryBackoff([this] { retryFailedImages(); }, this))
{
    // In the order of setRetryPolicy: a first delay of one minute, a longest delay of 30 minutes
    // and at most 4 retries.
    mRetry->setPolicy(60 * 1000, 30 * 60 * 1000, 4);
}

CoBrandingUtil::~CoBrandingUtil() = default;

void CoBrandingUtil::setDataFolder(const QString& folder)
{
    mDataFolder = folder;
    // Paths are built by plain concatenation, so a non-empty folder must end in a slash. An empty
    // one stays empty and gives relative paths.
    if (!mDataFolder.isEmpty() && !mDataFolder.endsWith(QLatin1Char('/')))
        mDataFolder += QLatin1Char('/');
}

void CoBrandingUtil::setRetryPolicy(int firstDelayMs, int maxDelayMs, int maxRetries)
{
    mRetry->setPolicy(firstDelayMs, maxDelayMs, maxRetries);
}

QString CoBrandingUtil::descriptionFilePath(int coBrandId) const
{
    // With the data folder "/data/" and brand 42 this is "/data/42/description.xml".
    return mDataFolder + QString::asprintf("%d", coBrandId) + QStringLiteral("/description.xml");
}

int CoBrandingUtil::coBrandId() const
{
    // Only the leading digits count, so the id "12-a" gives 12; comparisons between packages use
    // the whole id string instead.
    return leadingNumber(mId);
}

// ---- loading ---------------------------------------------------------------------------

void CoBrandingUtil::setBrandFolder(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return;
    // The slash is kept because picture names are appended directly. A path without any slash
    // returns above and leaves the former folder in place.
    mBrandFolder = path.left(slash + 1);
    ensureDirectory(mBrandFolder);
}

void CoBrandingUtil::setCoBrandUrl(const QString& path)
{
    // Setting the current path again is a no-op, while a different path first clears the old
    // package. The path is stored even when the load fails, so a repeated call does not try the
    // file again until a reset has cleared it.
    if (!mDescriptionPath.isEmpty())
    {
        if (mDescriptionPath == path)
            return;
        reset();
    }
    mDescriptionPath = path;
    setBrandFolder(path);
    loadDescriptionFile(path);
}

bool CoBrandingUtil::loadDescriptionFile(const QString& path)
{
    QDomDocument document;
    // A file that is missing, too large, unparsable or without a root element leaves the loaded
    // package as it was.
    if (!loadDocument(path, document) || document.documentElement().isNull())
    {
        InfoLog(<< "No brand description in " << path.toStdString());
        return false;
    }
    parseDescription(document.documentElement());
    return true;
}

int CoBrandingUtil::startDownload(const QString& url, const QString& path)
{
    if (!mDownloads)
        return -1;
    if (!ServiceHosts::isAllowedUrl(QUrl(url), mAllowedHosts))
    {
        WarningLog(<< "Brand description not fetched: " << url.toStdString()
                   << " is not an https address of an allowed host");
        return -1;
    }
    // One description request runs at a time; a newer one replaces the older, whose id is then no
    // longer recognised.
    if (mDescriptionRequest >= 0)
        mDownloads->cancel(mDescriptionRequest);
    // The brand number's folder may not exist before its first package.
    if (const int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0)
        ensureDirectory(path.left(slash));
    connectManager();
    // The finish signal carries only the request id, so the path is remembered here to be passed
    // on with descFileDownloaded.
    mDescriptionDownloadPath = path;
    mDescriptionRequest = mDownloads->downloadFile(QUrl(url), path, QRequestThread::Post);
    // A negative id means that nothing was started. The connection is then dropped again, unless
    // pictures are still pending.
    if (mDescriptionRequest < 0)
    {
        mDescriptionDownloadPath.clear();
        disconnectManagerWhenIdle();
    }
    return mDescriptionRequest;
}

bool CoBrandingUtil::applyDescriptionFile(const QString& path)
{
    QDomDocument document;
    if (!loadDocument(path, document) || document.documentElement().isNull())
    {
        WarningLog(<< "Downloaded brand description unreadable: " << path.toStdString());
        return false;
    }
    const QDomElement root = document.documentElement();
    // Id and version must both match for the package to count as already loaded. With id 7 version
    // 3 loaded, 7/4 replaces it and keeps the icon and banner, while 8/1 replaces it and drops
    // them.
    if (root.attribute(QStringLiteral("id")) != mId || root.attribute(QStringLiteral("version")) != mVersion)
    {
        // The download may sit beside the live file as "description.xml.tmp"; cutting the 4
        // characters of ".tmp" gives the final name.
        const QString target = path.endsWith(QLatin1String(".tmp")) ? path.chopped(4) : path;
        // The comparison with mId is evaluated before the call clears mId; moved after the reset
        // it would compare with an empty id.
        resetPackage(root.attribute(QStringLiteral("id")) == mId);
        // The pictures go beside the description, whatever was loaded before.
        setBrandFolder(target);
        mDescriptionPath = target;
        if (target != path)
        {
            // QFile::rename does not overwrite an existing file, so the old description has to go
            // first.
            QFile::remove(target);
            if (!QFile::rename(path, target))
                WarningLog(<< "Brand description could not be moved to " << target.toStdString());
        }
        // The tree is already in memory, so the new package takes effect even when the move
        // failed.
        parseDescription(root);
    }
    else
        QFile::remove(path);
    return true;
}

void CoBrandingUtil::reset()
{
    resetPackage(false);
}

void CoBrandingUtil::resetPackage(bool keepImages)
{
    mDescriptionPath.clear();
    mVersion.clear();
    mId.clear();
    mRegistrationUrl.clear();
    // For a new version of the same brand the icon and banner stay, so there is something to show
    // until their replacements arrive.
    if (!keepImages)
    {
        mAppIcon = QPixmap();
        mMonitorBanner = QPixmap();
    }
    mMarquee.clear();
    mTips.clear();
    // mTabButtonsByName holds plain pointers and mTabButtons owns the tabs. The signal goes out
    // before either is cleared, so directly connected slots still get a live object, but they must
    // not keep the pointer.
    for (auto& [name, tab] : mTabButtonsByName)
        emit removeTabButton(this, tab);
    mTabButtonsByName.clear();
    mTabButtons.clear();
    mHelpMenu.clear();
    // Transfers under way are not cancelled here. Their ids are just forgotten, so
    // onFileDownloaded matches them to no picture when they finish.
    mPending.clear();
    mFailed.clear();
    mRetry->reset();
    mEmailExample = QString::fromLatin1(kDefaultEmailExample);
    mPhoneNumberExample = QString::fromLatin1(kDefaultPhoneNumberExample);
    // Assigned directly rather than through setBrandName, so a reset emits no name signal.
    mBrandName = QString::fromLatin1(kDefaultBrandName);
}

void CoBrandingUtil::setBrandName(const QString& name)
{
    mBrandName = name;
    emit setCoBrandingName(this, name);
}

// ---- parsing ---------------------------------------------------------------------------

void CoBrandingUtil::parseDescription(const QDomElement& root)
{
    // setCoBrandUrl gets here without a reset when no path was set, so requests and retries of an
    // earlier description are dropped here as well.
    mPending.clear();
    mFailed.clear();
    mRetry->reset();
    mId = root.attribute(QStringLiteral("id"));
    mVersion = root.attribute(QStringLiteral("version"));
    const QString name = root.attribute(QStringLiteral("name"));
    if (!name.isEmpty())
        setBrandName(name);

    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
    {
        const QString tag = e.tagName();
        if (tag == QLatin1String("monitor_banner_image"))
        {
            downloadImage(MonitorBannerImage, e, mMonitorBanner);
            // The test looks at the picture held, not at the result of downloadImage, so a banner
            // kept from the former version is announced again while its replacement is still
            // loading.
            if (!mMonitorBanner.isNull())
                emit informationUpdated(this, MonitorBannerImage);
        }
        else if (tag == QLatin1String("login_logo"))
        {
            // A logo already held is kept, and neither its file nor its address is looked at
            // again.
            if (!mLoginLogo.isNull())
                continue;
            downloadImage(LoginLogo, e, mLoginLogo);
            if (!mLoginLogo.isNull())
                emit informationUpdated(this, LoginLogo);
        }
        else if (tag == QLatin1String("app_icon"))
        {
            downloadImage(AppIcon, e, mAppIcon);
            if (!mAppIcon.isNull())
                emit informationUpdated(this, AppIcon);
        }
        else if (tag == QLatin1String("marquee_text"))
        {
            // Each element is one marquee item in several languages. Keys are lower-cased to suit
            // the lookups, and a repeated language replaces the earlier text.
            QMap<QString, MarqueeItem> table;
            for (QDomElement t = e.firstChildElement(QStringLiteral("text")); !t.isNull();
                 t = t.nextSiblingElement(QStringLiteral("text")))
                table.insert(t.attribute(QStringLiteral("language")).toLower(),
                             MarqueeItem{t.text(), t.attribute(QStringLiteral("link_url"))});
            if (!table.isEmpty())
                mMarquee.push_back(table);
        }
        else if (tag == QLatin1String("tab_button_image"))
        {
            auto tab = std::make_unique<QTabButtonInfo>();
            tab->linkUrl = e.attribute(QStringLiteral("link_url"));
            tab->name = e.attribute(QStringLiteral("name"));
            // The name is the key for later lookups, so a tab without one goes by its link
            // address.
            if (tab->name.isEmpty())
                tab->name = tab->linkUrl;
            // Taken before the tab is added, so the first tab has order 0.
            tab->order = static_cast<int>(mTabButtons.size());
            QTabButtonInfo* info = tab.get();
            mTabButtons.push_back(std::move(tab));
            // The pointer stays valid while the vector grows, because the vector moves only the
            // owning pointers. For a repeated name the map leads to the later tab.
            mTabButtonsByName[info->name] = info;
            // The tab's name must be set by now, since a download is recorded under it. The result
            // is held back so that tabButtonUpdated goes out only after the tooltips are filled
            // in.
            const bool cached = downloadImage(TabButtonImage, e, info->image, info);
            for (QDomElement t = e.firstChildElement(QStringLiteral("tooltip")); !t.isNull();
                 t = t.nextSiblingElement(QStringLiteral("tooltip")))
                info->tooltips.insert(t.attribute(QStringLiteral("language")).toLower(),
                                      t.attribute(QStringLiteral("value")));
            if (cached)
                emit tabButtonUpdated(this, info);
        }
        else if (tag == QLatin1String("newUserRegistrationUrl"))
            mRegistrationUrl = e.attribute(QStringLiteral("value"));
        else if (tag == QLatin1String("tips_of_the_day"))
        {
            for (QDomElement u = e.firstChildElement(QStringLiteral("url")); !u.isNull();
                 u = u.nextSiblingElement(QStringLiteral("url")))
                mTips.insert(u.attribute(QStringLiteral("language")).toLower(), u.attribute(QStringLiteral("link_url")));
        }
        else if (tag == QLatin1String("help_menu"))
        {
            for (QDomElement item = e.firstChildElement(QStringLiteral("menu_item")); !item.isNull();
                 item = item.nextSiblingElement(QStringLiteral("menu_item")))
            {
                const QString key = item.attribute(QStringLiteral("key"));
                QMap<QString, Link> texts;
                for (QDomElement t = item.firstChildElement(QStringLiteral("text")); !t.isNull();
                     t = t.nextSiblingElement(QStringLiteral("text")))
                    texts.insert(t.attribute(QStringLiteral("language")).toLower(),
                                 Link{t.attribute(QStringLiteral("caption")), t.attribute(QStringLiteral("link_url"))});
                // An entry needs a key and at least one text; a repeated key replaces the earlier
                // entry.
                if (!key.isEmpty() && !texts.isEmpty())
                    mHelpMenu[key] = texts;
            }
        }
        else if (tag == QLatin1String("email_example"))
        {
            // An empty or missing value leaves the current example, which after a reset is the
            // default.
            if (const QString v = e.attribute(QStringLiteral("value")); !v.isEmpty())
                mEmailExample = v;
        }
        else if (tag == QLatin1String("phone_number_example"))
        {
            if (const QString v = e.attribute(QStringLiteral("value")); !v.isEmpty())
                mPhoneNumberExample = v;
        }
        else if (tag == QLatin1String("about_form"))
        {
            const QDomElement t = e.firstChildElement(QStringLiteral("text"));
            if (!t.isNull())
            {
                mAboutWebsite = t.attribute(QStringLiteral("website"));
                if (mAboutText.isEmpty())
                    mAboutText = t.text();
            }
        }
    }
    // Sent once after the loop, so listeners see the complete list rather than one signal per
    // item.
    if (!mMarquee.empty())
        emit informationUpdated(this, MarqueeText);
    if (!mPending.empty())
        connectManager();
}

// ---- pictures --------------------------------------------------------------------------

bool CoBrandingUtil::downloadImage(CoBrandingItemType kind, const QDomElement& element, QPixmap& target,
                                   QTabButtonInfo* tab)
{
    // Returns true only when the picture came from disk. False covers both a refused picture and
    // one that has just been requested and will arrive through onFileDownloaded.
    const QString fileName = element.attribute(QStringLiteral("file_name"));
    if (!isPlainFileName(fileName) || mBrandFolder.isEmpty())
    {
        WarningLog(<< "Brand " << kindName(kind) << " skipped: file name \"" << fileName.toStdString()
                   << "\" is not a plain file name");
        return false;
    }
    const QString path = mBrandFolder + fileName;
    const QString size = element.attribute(QStringLiteral("size"));
    QFileInfo info(path);
    if (info.exists())
    {
        bool numeric = false;
        const qint64 expected = size.toLongLong(&numeric);
        // The cached file counts only at the exact stated size: with "2048", a file of 2000 bytes
        // is removed and fetched again. A size that is no number is compared as 0, and readImage
        // refuses empty files, so such a picture is fetched anew.
        if (!size.isEmpty() && (numeric ? expected : 0) == info.size() && info.isFile())
        {
            const QPixmap pixmap = readImage(path);
            if (!pixmap.isNull())
            {
                target = pixmap;
                return true;
            }
        }
        QFile::remove(path);
    }
    const int id = requestImage(kind, element.attribute(QStringLiteral("download_url")), path,
                                tab ? tab->name : QString());
    // A refused request stores a negative id, so the tab does not look as if it were waiting.
    if (tab)
        tab->requestId = id;
    return false;
}

int CoBrandingUtil::requestImage(CoBrandingItemType kind, const QString& url, const QString& path,
                                 const QString& tabName)
{
    if (!mDownloads)
        return -1;
    if (!ServiceHosts::isAllowedUrl(QUrl(url), mAllowedHosts))
    {
        WarningLog(<< "Brand " << kindName(kind) << " not fetched: " << url.toStdString()
                   << " is not an https address of an allowed host");
        return -1;
    }
    const int id = mDownloads->downloadFile(QUrl(url), path, QRequestThread::Post);
    // Only accepted requests are recorded, so an address refused here never reaches the retry
    // list.
    if (id >= 0)
    {
        // The entry holds all that a retry needs. The tab is kept by name and looked up again when
        // the result arrives, so a tab that is gone by then is simply not found.
        mPending[id] = PendingImage{kind, path, url, tabName};
        connectManager();
    }
    return id;
}

void CoBrandingUtil::onFileDownloaded(int requestID, bool failed)
{
    // The idle value of mDescriptionRequest is -1, so the first test keeps a negative id from
    // passing for the description.
    if (requestID >= 0 && requestID == mDescriptionRequest)
    {
        // The request is cleared before the signal goes out, so a slot that calls startDownload at
        // once does not have its new request wiped afterwards.
        const QString path = mDescriptionDownloadPath;
        mDescriptionRequest = -1;
        mDescriptionDownloadPath.clear();
        if (!failed)
            emit descFileDownloaded(this, path);
        else
            WarningLog(<< "Brand description download failed");
    }
    else if (auto it = mPending.find(requestID); it != mPending.end())
    {
        // Copied because erasing the entry destroys it, while its data is still needed below.
        const PendingImage image = it->second;
        mPending.erase(it);
        if (failed)
        {
            // What was shown stays; the picture is asked for again later.
            WarningLog(<< "Brand " << kindName(image.kind) << " download failed: " << image.url.toStdString());
            mFailed.push_back(image);
            // Failures that arrive while a retry is already pending only join the list, so one
            // retry asks for all of them together.
            if (!mRetry->pending())
                mRetry->failed();
        }
        else
        {
            const QPixmap pixmap = readImage(image.path);
            if (pixmap.isNull())
            {
                WarningLog(<< "Brand " << kindName(image.kind) << " is no picture: " << image.url.toStdString());
                // Unlike a failed transfer, a file that does not decode is deleted and not queued
                // for a retry.
                QFile::remove(image.path);
            }
            else
                installImage(image, pixmap);
        }
    }
    disconnectManagerWhenIdle();
}

void CoBrandingUtil::installImage(const PendingImage& image, const QPixmap& pixmap)
{
    switch (image.kind)
    {
    case MonitorBannerImage:
        mMonitorBanner = pixmap;
        break;
    case AppIcon:
        mAppIcon = pixmap;
        break;
    case LoginLogo:
        mLoginLogo = pixmap;
        break;
    case TabButtonImage:
        // Tabs have their own signal and return early, so informationUpdated is not sent for them.
        if (QTabButtonInfo* tab = tabButton(image.tabName))
        {
            tab->image = pixmap;
            tab->requestId = -1;
            emit tabButtonUpdated(this, tab);
        }
        return;
    default:
        return;
    }
    emit informationUpdated(this, image.kind);
}

void CoBrandingUtil::retryFailedImages()
{
    std::vector<PendingImage> failed;
    // The list is emptied before any new request, so a failure recorded from now on lands in a
    // fresh list and cannot disturb this loop.
    failed.swap(mFailed);
    for (const PendingImage& image : failed)
    {
        QTabButtonInfo* tab = image.kind == TabButtonImage ? tabButton(image.tabName) : nullptr;
        // The tab no longer exists, so its picture is dropped from the retries.
        if (image.kind == TabButtonImage && !tab)
            continue;
        const int id = requestImage(image.kind, image.url, image.path, image.tabName);
        if (tab)
            tab->requestId = id;
    }
}

void CoBrandingUtil::connectManager()
{
    // A second connection would deliver each finish signal twice, so the flag allows only one.
    if (mConnected || !mDownloads)
        return;
    connect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &CoBrandingUtil::onFileDownloaded);
    mConnected = true;
}

void CoBrandingUtil::disconnectManagerWhenIdle()
{
    // The connection has to stay while a picture or the description is outstanding, or its result
    // would go unnoticed.
    if (!mConnected || !mPending.empty() || mDescriptionRequest >= 0)
        return;
    disconnect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &CoBrandingUtil::onFileDownloaded);
    mConnected = false;
}

// ---- lookups ---------------------------------------------------------------------------

QString CoBrandingUtil::lookup(const QMap<QString, QString>& table, const QString& language)
{
    // Tries the exact language, then "neutral", then gives an empty string. "DE" finds "de", but
    // "de-at" does not fall back to "de".
    auto it = table.find(language.toLower());
    if (it == table.end())
        it = table.find(kNeutral);
    return it == table.end() ? QString() : it.value();
}

QString CoBrandingUtil::tipsOfTheDayUrl(const QString& language) const
{
    return lookup(mTips, language);
}

QVector<MarqueeItem> CoBrandingUtil::marqueeItems(const QString& language) const
{
    QVector<MarqueeItem> items;
    const QString lower = language.toLower();
    for (const QMap<QString, MarqueeItem>& table : mMarquee)
    {
        auto it = table.find(lower);
        if (it == table.end())
            it = table.find(kNeutral);
        // An item with neither the language nor a neutral text is left out, so the result can be
        // shorter than mMarquee.
        if (it != table.end())
            items.push_back(it.value());
    }
    return items;
}

std::optional<CoBrandingUtil::Link> CoBrandingUtil::findLocalizedItem(const QString& key,
                                                                      const QString& language) const
{
    const auto item = mHelpMenu.find(key);
    if (item == mHelpMenu.end())
        return std::nullopt;
    const QString lower = language.toLower();
    auto it = item->second.find(lower);
    // The second search is skipped when "neutral" itself was asked for and has just been missed.
    if (it == item->second.end() && lower != kNeutral)
        it = item->second.find(kNeutral);
    if (it == item->second.end())
        return std::nullopt;
    return it.value();
}

QTabButtonInfo* CoBrandingUtil::tabButton(const QString& name) const
{
    const auto it = mTabButtonsByName.find(name);
    return it == mTabButtonsByName.end() ? nullptr : it->second;
}

int CoBrandingUtil::tabButtonOrder(const QString& name) const
{
    const QTabButtonInfo* tab = tabButton(name);
    // Orders start at 0, so -1 cannot be mistaken for a real position.
    return tab ? tab->order : -1;
}

QString CoBrandingUtil::localizedText(const QString& name, const QString& language) const
{
    const QTabButtonInfo* tab = tabButton(name);
    // An unknown tab and a tab without a fitting tooltip both give an empty string.
    return tab ? lookup(tab->tooltips, language) : QString();
}

bool CoBrandingUtil::isBrandHost(const QString& host) const
{
    // Uses the same host list that decides which addresses may be downloaded, so both answers
    // change together.
    return ServiceHosts::isAllowedHost(host, mAllowedHosts);
}
