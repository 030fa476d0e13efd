// What the window hands the parts it builds: the plug-in controller gets the
// signing key of the settings, and downloads go through the user's proxy.
#include "MainWindowTestSupport.h"

#include "tests/peers/webserver/ScriptedHttpServer.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/plugins/QPluginController.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace mwtest;

namespace {

TEST(Wiring, PluginUpdatesGetTheSigningKeyOfTheSettings)
{
    struct Case
    {
        const char* key;
        bool expected;
    };
    // hasSigningKey() has to tell a usable key from mere text: of these, only the 64 hexadecimal
    // digits are expected to count.
    const Case cases[] = {
        {"", false},
        {"not a key", false},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        Harness h;
        WindowOptions options;
        const std::string key = c.key;
        options.store = [key](MemoryStore& s) {
            // The setting is written only when the case has a key; otherwise it is left as the
            // store has it.
            if (!key.empty())
                s.texts["PluginSigningKey"] = key;
        };
        MainFormImpl& w = h.make(options);
        ASSERT_NE(w.pluginController(), nullptr);
        EXPECT_EQ(w.pluginController()->hasSigningKey(), c.expected);
    }
}

TEST(Wiring, DownloadsGoThroughTheUsersProxy)
{
    // Names under .invalid never resolve, so the body can only arrive if the request goes to the
    // local proxy. The route is the absolute URL because that is what an HTTP client sends to a
    // proxy.
    vxpeer::ScriptedHttpServer proxy;
    ASSERT_TRUE(proxy.ok());
    vxpeer::ScriptedHttpServer::Response r;
    r.body = "through the proxy";
    proxy.route("http://files.example.invalid/brand.xml", r);
    Harness h;
    WindowOptions options;
    const int port = proxy.port();
    options.store = [port](MemoryStore& s) {
        s.ints["UserProxySetting"] = 1;
        s.texts["UserProxyHost"] = "127.0.0.1";
        s.ints["UserProxyPort"] = port;
    };
    MainFormImpl& w = h.make(options);
    auto* downloads = w.findChild<QFileDownloadManager*>();
    ASSERT_NE(downloads, nullptr);
    // The spy is connected before the download starts, so the signal cannot be missed however soon
    // it comes.
    QSignalSpy ended(downloads, &QFileDownloadManager::fileDownloaded);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("brand.xml"));
    const int id = downloads->downloadFile(QUrl(QStringLiteral("http://files.example.invalid/brand.xml")), target);
    ASSERT_GT(id, 0);
    // The spy records the end of any download, so the wait looks for this one's id in the first
    // argument.
    ASSERT_TRUE(waitFor([&] {
        for (const QList<QVariant>& e : ended)
            if (e.at(0).toInt() == id)
                return true;
        return false;
    }));
    // Starts as true so that only a matching signal whose second argument is false lets the test
    // pass.
    bool failed = true;
    for (const QList<QVariant>& e : ended)
        if (e.at(0).toInt() == id)
            failed = e.at(1).toBool();
    EXPECT_FALSE(failed);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("through the proxy"));
}

} // namespace
