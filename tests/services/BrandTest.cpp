// The brand package fetched from the scripted HTTPS server: a good package is
// applied with its pictures, tabs and texts; file names that leave the brand
// folder, pictures that are no pictures and addresses of other hosts are
// refused; failed pictures are asked for again a few times, then left.
#include "ServicesFixture.h"

#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

using namespace servicestest;

namespace {

// Serves a description and its pictures from the local server, lets the branding object fetch the
// description under a ".tmp" name and applies it from the handler of its download signal. The
// pictures are fetched after that, so waitIdle() comes before a check of a picture or of a request
// count. The object keeps its id, version and pictures from one fetch to the next within a test,
// and what it holds decides what the following package changes. All files land in a data folder
// inside the fixture's temporary directory.
class Brand : public HttpsTest
{
protected:
    void SetUp() override
    {
        // Has to come first: it makes the server that url() asks and the CA that the downloads
        // trust.
        HttpsTest::SetUp();
        // The closing slash matters, since the tests build paths as data + "7/icon.png".
        data = file("data") + QLatin1Char('/');
        QDir().mkpath(data);
        brand = std::make_unique<CoBrandingUtil>(&downloads, nullptr, QStringList{QStringLiteral("127.0.0.1")});
        brand->setDataFolder(data);
        brand->setRetryPolicy(50, 200, 2);
        // Connected before the spy in fetch(), and Qt calls receivers in the order they were
        // connected. By the time that spy counts the signal, `applied` holds the result.
        QObject::connect(brand.get(), &CoBrandingUtil::descFileDownloaded,
                         [this](CoBrandingUtil* b, const QString& path) { applied = b->applyDescriptionFile(path); });
    }

    // Serves the description and fetches it as the main window does.
    void fetch(const std::string& xml, int id = 7)
    {
        serve("/brand/description.xml", xml);
        // Cleared so that the result of an earlier fetch cannot pass for this one.
        applied = false;
        QSignalSpy done(brand.get(), &CoBrandingUtil::descFileDownloaded);
        // The id only picks the folder of the target file; the id in the XML is separate and has
        // to agree with it for the path checks to hold.
        ASSERT_GE(brand->startDownload(url("/brand/description.xml"), brand->descriptionFilePath(id) + ".tmp"), 0);
        // A failed ASSERT leaves this helper only, and the test body goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, kWait));
        // A description whose id and version are already held counts as applied too, though it
        // changes nothing.
        ASSERT_TRUE(applied);
    }

    void waitIdle()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !brand->hasPendingDownloads(); }, kWait));
    }

    // Builds one picture element without an announced size, so there is nothing to compare a file
    // on disk with. `extra` is put in as it is and needs its own leading space; nothing is
    // escaped, so names must be valid inside an XML attribute.
    std::string image(const char* tag, const std::string& name, const std::string& path, const std::string& extra = "")
    {
        return std::string("<") + tag + " file_name=\"" + name + "\" size=\"\" download_url=\"" +
               url(path).toStdString() + "\"" + extra + "/>";
    }

    QString data;
    std::unique_ptr<CoBrandingUtil> brand;
    // Result of the last applyDescriptionFile(), written by the handler set in SetUp().
    bool applied = false;
};

// Texts with mixed-case languages, with and without a neutral entry, and with an empty key and an
// empty value, so that the lookups meet both their matches and their fallbacks.
const char* const kTexts = R"(
  <marquee_text><text language="EN_us" link_url="https://127.0.0.1/a">Hello</text>
                <text language="neutral" link_url="">Hi</text></marquee_text>
  <marquee_text><text language="de_de" link_url="">Hallo</text></marquee_text>
  <newUserRegistrationUrl value="https://127.0.0.1/join"/>
  <tips_of_the_day><url language="neutral" link_url="https://127.0.0.1/tips"/></tips_of_the_day>
  <help_menu><menu_item key="Help"><text language="neutral" caption="Help!" link_url="https://127.0.0.1/help"/>
             <text language="fr_FR" caption="Aide" link_url="https://127.0.0.1/aide"/></menu_item>
             <menu_item key=""><text language="neutral" caption="x" link_url="y"/></menu_item></help_menu>
  <email_example value="someone@partner.test"/>
  <phone_number_example value=""/>
  <about_form><text website="https://127.0.0.1/about">About Partner</text></about_form>)";

TEST_F(Brand, AGoodPackageIsAppliedWithItsPicturesTabsAndTexts)
{
    // Each picture has its own colour, so a pixel tells which one was loaded.
    serve("/img/icon.png", pngBytes(Qt::red).toStdString());
    serve("/img/logo.png", pngBytes(Qt::green).toStdString());
    serve("/img/tab1.png", pngBytes(Qt::blue).toStdString());
    serve("/img/tab2.png", pngBytes(Qt::yellow).toStdString());
    // The spies stand before the fetch because the name is announced while the description is
    // being applied.
    QSignalSpy names(brand.get(), &CoBrandingUtil::setCoBrandingName);
    QSignalSpy info(brand.get(), &CoBrandingUtil::informationUpdated);
    QSignalSpy tabs(brand.get(), &CoBrandingUtil::tabButtonUpdated);
    fetch("<brand id=\"7\" version=\"3\" name=\"Partner\">" + image("app_icon", "icon.png", "/img/icon.png") +
          image("login_logo", "logo.png", "/img/logo.png") +
          image("tab_button_image", "tab1.png", "/img/tab1.png", " name=\"news\" link_url=\"https://127.0.0.1/news\"") +
          "<tab_button_image file_name=\"tab2.png\" size=\"\" download_url=\"" + url("/img/tab2.png").toStdString() +
          "\" link_url=\"https://127.0.0.1/shop\"><tooltip language=\"Neutral\" value=\"Shop\"/></tab_button_image>" +
          kTexts + "</brand>");
    waitIdle();

    EXPECT_EQ(brand->brandName(), "Partner");
    ASSERT_EQ(names.count(), 1);
    EXPECT_EQ(brand->coBrandId(), 7);
    EXPECT_FALSE(brand->appIcon().isNull());
    EXPECT_EQ(brand->appIcon().toImage().pixelColor(1, 1), QColor(Qt::red));
    EXPECT_FALSE(brand->loginLogo().isNull());
    EXPECT_EQ(info.count(), 3) << "icon, logo, marquee";
    EXPECT_EQ(tabs.count(), 2);
    // The description lost its ".tmp" and the pictures lie beside it.
    EXPECT_TRUE(QFileInfo::exists(data + "7/description.xml"));
    EXPECT_FALSE(QFileInfo::exists(data + "7/description.xml.tmp"));
    EXPECT_TRUE(QFileInfo::exists(data + "7/icon.png"));

    // Tabs: keyed by name, else by link; ordered as they came.
    EXPECT_EQ(brand->tabButtonOrder("news"), 0);
    EXPECT_EQ(brand->tabButtonOrder("https://127.0.0.1/shop"), 1);
    EXPECT_EQ(brand->tabButtonOrder("nothing"), -1);
    // The tooltip exists only as "Neutral", so a Japanese lookup falls back to it, whatever the
    // case of either.
    EXPECT_EQ(brand->localizedText("https://127.0.0.1/shop", "JA_jp"), "Shop");
    EXPECT_FALSE(brand->tabButton("news")->image.isNull());

    // Lookups: any case, else "neutral", else nothing.
    const QVector<MarqueeItem> en = brand->marqueeItems("en_US");
    ASSERT_EQ(en.size(), 1);
    EXPECT_EQ(en[0].text, "Hello");
    // German gets the neutral "Hi" of the first marquee and "Hallo" of the second, which makes 2.
    // English finds nothing in the second, which has neither its language nor a neutral text,
    // hence the 1 above.
    EXPECT_EQ(brand->marqueeItems("de_DE").size(), 2);
    EXPECT_EQ(brand->findLocalizedItem("Help", "FR_fr")->caption, "Aide");
    EXPECT_EQ(brand->findLocalizedItem("Help", "it_IT")->caption, "Help!");
    EXPECT_FALSE(brand->findLocalizedItem("Forum", "en_US"));
    EXPECT_EQ(brand->tipsOfTheDayUrl("xx"), "https://127.0.0.1/tips");
    EXPECT_EQ(brand->registrationUrl(), "https://127.0.0.1/join");
    EXPECT_EQ(brand->emailExample(), "someone@partner.test");
    EXPECT_EQ(brand->phoneNumberExample(), CoBrandingUtil::kDefaultPhoneNumberExample) << "an empty value keeps it";
    EXPECT_EQ(brand->aboutText(), "About Partner");

    // The same id and version again: the download is dropped, nothing changes.
    const int before = requestsFor("/img/icon.png");
    fetch("<brand id=\"7\" version=\"3\" name=\"Other\"/>");
    EXPECT_EQ(brand->brandName(), "Partner");
    EXPECT_FALSE(QFileInfo::exists(data + "7/description.xml.tmp"));

    // A new version: a reset tells the window of each tab before it goes, and
    // the pictures on disk with the announced size are used without a download.
    QSignalSpy removed(brand.get(), &CoBrandingUtil::removeTabButton);
    // Taken from the file itself, so the announced size matches exactly and the picture on disk
    // can be used.
    const qint64 iconSize = QFileInfo(data + "7/icon.png").size();
    fetch("<brand id=\"7\" version=\"4\"><app_icon file_name=\"icon.png\" size=\"" + std::to_string(iconSize) +
          "\" download_url=\"" + url("/img/icon.png").toStdString() + "\"/>" +
          "<login_logo file_name=\"logo2.png\" size=\"\" download_url=\"" + url("/img/logo.png").toStdString() +
          "\"/></brand>");
    waitIdle();
    // Version 4 names no tabs, so both tabs of version 3 go.
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(names.count(), 1) << "a reset does not announce a name";
    EXPECT_EQ(brand->brandName(), CoBrandingUtil::kDefaultBrandName);
    EXPECT_EQ(requestsFor("/img/icon.png"), before) << "the cached icon was used";
    EXPECT_FALSE(QFileInfo::exists(data + "7/logo2.png")) << "a held sign-in logo is not fetched again";
    EXPECT_EQ(brand->tabButtons().size(), 0u);
}

TEST_F(Brand, CachedPictureOfAnotherSizeIsFetchedAgain)
{
    serve("/img/banner.png", pngBytes(Qt::cyan).toStdString());
    QDir().mkpath(data + "7");
    const QByteArray old = pngBytes(Qt::black);
    // The old file is a valid picture in the right place; only its size speaks against it.
    writeFile(data + "7/banner.png", old);
    // The announced size is one byte more than the file has, the smallest difference that must
    // lead to a download.
    fetch("<brand id=\"7\" version=\"1\"><monitor_banner_image file_name=\"banner.png\" size=\"" +
          std::to_string(old.size() + 1) + "\" download_url=\"" + url("/img/banner.png").toStdString() +
          "\"/></brand>");
    waitIdle();
    EXPECT_EQ(requestsFor("/img/banner.png"), 1);
    // Cyan instead of black shows that the fetched picture is in use, not the one found on disk.
    EXPECT_EQ(brand->monitorBanner().toImage().pixelColor(0, 0), QColor(Qt::cyan));
}

TEST_F(Brand, FileNamesThatLeaveTheBrandFolderAreRefused)
{
    serve("/img/evil.png", pngBytes(Qt::red).toStdString());
    // The folder exists beforehand, so that "../evil.png" would resolve to a file in data and
    // "../../evil.png" to one in the temporary directory. The two file checks below look in just
    // these places.
    QDir().mkpath(file("data/7"));
    const std::vector<std::string> names = {"../evil.png", "../../evil.png", "/tmp/evil.png", "sub/evil.png",
                                            "..", ".", "", "evil.png/", "a\\b.png"};
    std::string xml = "<brand id=\"7\" version=\"1\" name=\"P\">";
    // Every name gets the same download address, so a single request would give away that one of
    // them was accepted.
    for (const std::string& n : names)
        xml += image("app_icon", n, "/img/evil.png");
    fetch(xml + "</brand>");
    waitIdle();
    EXPECT_EQ(requestsFor("/img/evil.png"), 0) << "nothing was fetched for them";
    EXPECT_TRUE(brand->appIcon().isNull());
    EXPECT_FALSE(QFileInfo::exists(data + "evil.png"));
    EXPECT_FALSE(QFileInfo::exists(file("evil.png")));
    EXPECT_EQ(brand->brandName(), "P") << "the rest of the package still applies";
}

TEST_F(Brand, OnlyHttpsAddressesOfAllowedHostsAreFetched)
{
    serve("/img/icon.png", pngBytes(Qt::red).toStdString());
    // The description is really there, so a request that slipped through would be answered and
    // counted.
    serve("/brand/description.xml", "<brand id=\"7\" version=\"1\" name=\"X\"/>");
    // A host that is not on the list, plain HTTP, and an allowed host with a user name and
    // password in the address. Each is turned down at the call with -1, before a request is made.
    for (const QString& address : {otherHostUrl("/brand/description.xml"),
                                   QStringLiteral("http://127.0.0.1:%1/brand/description.xml").arg(server->port()),
                                   QStringLiteral("https://user:pw@127.0.0.1:%1/brand/description.xml").arg(server->port())})
        EXPECT_EQ(brand->startDownload(address, brand->descriptionFilePath(7) + ".tmp"), -1) << address.toStdString();

    // Here the description comes from the allowed host and only the picture lies elsewhere, so the
    // host rule is tested for addresses inside a package.
    const std::string xml = "<brand id=\"7\" version=\"1\"><app_icon file_name=\"icon.png\" size=\"\" download_url=\"" +
                            otherHostUrl("/img/icon.png").toStdString() + "\"/></brand>";
    fetch(xml);
    waitIdle();
    // Leaves time for a stray request to reach the server before the counts are read.
    QTest::qWait(200);
    EXPECT_EQ(requestsFor("/img/icon.png"), 0);
    EXPECT_EQ(requestsFor("/brand/description.xml"), 1) << "only the allowed fetch reached the server";
    EXPECT_TRUE(brand->appIcon().isNull());
}

// Three versions go through the same object. The number has to change each time, because a
// description with the id and version already held is dropped before its pictures matter.
TEST_F(Brand, ABadOrMissingPictureNeverReplacesAGoodOne)
{
    serve("/img/icon.png", pngBytes(Qt::red).toStdString());
    fetch("<brand id=\"7\" version=\"1\">" + image("app_icon", "icon.png", "/img/icon.png") + "</brand>");
    waitIdle();
    ASSERT_FALSE(brand->appIcon().isNull());

    // Version 2 names a picture that is no picture, version 3 one that fails.
    serve("/img/bad.png", "<html>not a picture</html>");
    // This download succeeds with status 200; it is the content that is no picture, whatever the
    // file name says.
    fetch("<brand id=\"7\" version=\"2\">" + image("app_icon", "bad.png", "/img/bad.png") + "</brand>");
    waitIdle();
    EXPECT_EQ(brand->appIcon().toImage().pixelColor(1, 1), QColor(Qt::red));
    EXPECT_FALSE(QFileInfo::exists(data + "7/bad.png")) << "the bad file goes, so it is fetched anew next time";

    serve("/img/gone.png", "", 500);
    fetch("<brand id=\"7\" version=\"3\">" + image("app_icon", "gone.png", "/img/gone.png") + "</brand>");
    // Tried again twice with growing pauses, then left alone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestsFor("/img/gone.png") == 3; }, kWait));
    // Without this wait the count of 3 would prove only that three tries were made, not that they
    // stopped.
    QTest::qWait(800);
    EXPECT_EQ(requestsFor("/img/gone.png"), 3);
    EXPECT_EQ(brand->appIcon().toImage().pixelColor(1, 1), QColor(Qt::red));
}

TEST_F(Brand, LocalDescriptionLoadsOnceAndUnreadableFilesChangeNothing)
{
    QDir().mkpath(data + "3");
    writeFile(data + "3/description.xml", "<brand id=\"3\" version=\"1\" name=\"Local\"/>");
    QSignalSpy names(brand.get(), &CoBrandingUtil::setCoBrandingName);
    // A local path is loaded within the call, so the signal can be counted without running the
    // event loop. The second call finds the brand already held and announces nothing.
    brand->setCoBrandUrl(brand->descriptionFilePath(3));
    brand->setCoBrandUrl(brand->descriptionFilePath(3));
    EXPECT_EQ(names.count(), 1);
    EXPECT_EQ(brand->brandName(), "Local");
    EXPECT_EQ(brand->brandFolder(), data + "3/");

    // The element is never closed, so parsing fails. The file then keeps its ".tmp" name and the
    // brand held before stays in force.
    writeFile(data + "bad.xml.tmp", "<brand id=\"9\"");
    EXPECT_FALSE(brand->applyDescriptionFile(data + "bad.xml.tmp"));
    EXPECT_TRUE(QFileInfo::exists(data + "bad.xml.tmp")) << "an unreadable download stays";
    EXPECT_EQ(brand->brandName(), "Local");
}

} // namespace
