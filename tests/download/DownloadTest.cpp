/*
 * Runs the download manager against scripted HTTP servers on this machine and checks the saved
 * file, the signals and the clean-up for each kind of answer. The fixture sets up one route per
 * server behaviour, and a test starts downloads through a manager and follows them through a Watch
 * connected to its signals. The Watch has to be connected before the first download, or early
 * signals are lost. Waiting for an end runs the Qt event loop, and the files are looked at only
 * after that end. Other tests cover proxies, certificates, checksums, cancelling and the loading
 * of the transfer library.
 */
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"

#include "TestCa.h"
#include "platform/curl/CurlLibrary.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/webserver/PeerDaemons.h"
#include "tests/peers/webserver/ScriptedHttpServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <memory>

using vxpeer::ScriptedHttpServer;

namespace {

// Milliseconds. It is an upper limit: the waits return as soon as their condition holds, so a
// generous value costs time only on failure.
constexpr int kWait = 30000;

struct Watch
{
    // The connections have no receiver object and last as long as the manager does. The lambdas
    // write into this object, so it has to be alive for each signal that can still come.
    explicit Watch(QFileDownloadManager& m)
    {
        QObject::connect(&m, &QFileDownloadManager::downloadStarted, [this](int id) { started << id; });
        QObject::connect(&m, &QFileDownloadManager::downloadProgress,
                         [this](int id, qint64 done, qint64 total) { progress << QPair<qint64, qint64>(done, total); Q_UNUSED(id); });
        QObject::connect(&m, &QFileDownloadManager::fileDownloaded, [this](int id, bool failed) { ended.insert(id, failed); });
    }
    // Waits for the end of `id`; true when it succeeded.
    bool succeeded(int id)
    {
        // qWaitFor processes events while it waits, which lets the manager's signals arrive. A
        // timeout is recorded as a test failure, so a download that never ends is not mistaken for
        // one that failed as expected.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended.contains(id); }, kWait)) << "no end for " << id;
        return ended.contains(id) && !ended.value(id);
    }
    QList<int> started;
    QList<QPair<qint64, qint64>> progress;
    // Maps the id to the failed flag of the signal, so true means failure; succeeded() turns it
    // round.
    QMap<int, bool> ended;
};

// A file that cannot be opened reads as "<missing>", so an absent file never compares equal to an
// empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // ASSERT_TRUE needs a function returning void and leaves only this helper; the calling test
    // goes on after a failure.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Repeats the alphabet, so position 26 is 'a' again. Pieces of 4096 bytes are no multiple of 26
// (4096 is 157 * 26 + 14), so swapped pieces would break the pattern and show in a comparison.
std::string bigBody(int size)
{
    std::string body;
    body.reserve(size);
    for (int i = 0; i < size; ++i)
        body.push_back(static_cast<char>('a' + i % 26));
    return body;
}

// Gives 32 lower-case hexadecimal digits, the form in which the checksum is handed to
// downloadFile.
QString md5(const std::string& data)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toHex());
}

class Downloads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        body = bigBody(20000);
        // One answer is altered from route to route, so the order of these lines matters: each
        // route keeps the settings made before it unless they are set again. "/chunked-cut", for
        // example, still has the 4096-byte pieces of "/chunked".
        ScriptedHttpServer::Response r;
        r.body = body;
        server.route("/file", r);
        r.framing = ScriptedHttpServer::Response::Close;
        server.route("/nolength", r);
        r.framing = ScriptedHttpServer::Response::Chunked;
        r.pieceSize = 4096;
        server.route("/chunked", r);
        // Cuts the 20000-byte body after 5000 bytes. The setting serves both the chunked answer
        // and the one with a length, and is taken back before the slow routes.
        r.cutAfter = 5000;
        server.route("/chunked-cut", r);
        r.framing = ScriptedHttpServer::Response::Length;
        server.route("/cut", r);
        r.cutAfter = std::string::npos;
        // 20000 bytes in pieces of 100 make 200 pieces, and with 100 ms between them the answer
        // takes about 20 seconds. That leaves time to look at or cancel a running transfer.
        r.pieceSize = 100;
        r.pauseMs = 100;
        server.route("/slow", r);
        // The pause is far longer than the 500 ms stall limit set by the test that uses this
        // route.
        r.pauseMs = 3000;
        server.route("/stalling", r);

        ScriptedHttpServer::Response moved;
        moved.status = 302;
        moved.headers = {{"Location", "/file"}};
        server.route("/moved", moved);
    }
    QString url(const std::string& path) const { return QString::fromStdString(server.base() + path); }
    QString target(const char* name) const { return QString::fromStdString(dir.file(name)); }

    ScriptedHttpServer server;
    vxtest::TempDir dir;
    std::string body;
};

TEST_F(Downloads, OutcomesByAnswer)
{
    struct Case
    {
        const char* path;
        bool ok;
        bool progress;
    } cases[] = {
        {"/file", true, true},          // length known: progress per chunk
        {"/nolength", true, false},     // ends with the connection: saved whole, no progress
        {"/chunked", true, false},
        {"/cut", false, false},         // fewer bytes than announced
        {"/chunked-cut", false, false}, // chunked body without its last chunk
        {"/missing", false, false},     // 404
        {"/moved", true, true},         // redirect followed
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        QFileDownloadManager manager;
        Watch w(manager);
        const QString path = target("out.bin");
        // The cases share one target name. A file left by an earlier success would make the
        // absence check of a failing case wrong.
        QFile::remove(path);
        const int id = manager.downloadFile(QUrl(url(c.path)), path);
        ASSERT_GT(id, 0);
        EXPECT_EQ(w.succeeded(id), c.ok);
        EXPECT_EQ(w.started, QList<int>{id});
        // The data goes to a ".tmp" file beside the target first, and that file must be gone after
        // success and failure alike.
        EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
        if (c.ok)
            EXPECT_EQ(readFile(path).toStdString(), body);
        else
            EXPECT_FALSE(QFileInfo::exists(path));
        // Progress is judged for a failed case by no check at all: a cut answer that announced its
        // length may have reported some before it broke off.
        if (c.progress)
        {
            ASSERT_FALSE(w.progress.isEmpty());
            EXPECT_EQ(w.progress.last(), (QPair<qint64, qint64>(20000, 20000)));
        }
        else if (c.ok)
        {
            EXPECT_TRUE(w.progress.isEmpty());
        }
        EXPECT_EQ(manager.activeCount(), 0);
    }
}

// The transfer library and the libraries it brings are mapped only while a
// transfer needs them, not with the program, nor after the last transfer.
TEST_F(Downloads, TheTransferLibraryIsMappedOnlyWhileATransferRuns)
{
    // Linux lists the files mapped into the process here, so this asks the system itself. It holds
    // only while nothing else in the test program brings in libcurl.
    const auto mapped = [] {
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libcurl");
    };
    QFileDownloadManager manager;
    Watch w(manager);
    EXPECT_FALSE(mapped()) << "the transfer library is mapped before any transfer";
    // The slow answer takes seconds: the transfer is under way while the
    // test looks.
    const int slow = manager.downloadFile(QUrl(url("/slow")), target("slow.bin"));
    ASSERT_GT(slow, 0);
    // The first progress signal proves that the transfer is really running before the library is
    // looked for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.progress.isEmpty(); }, kWait));
    EXPECT_TRUE(vx::platform::curlLibraryOpen());
    EXPECT_TRUE(mapped());
    manager.cancel(slow);
    // The library has to be closed by the time the end has been seen; the checks below allow no
    // further wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ended.contains(slow); }, kWait));
    EXPECT_FALSE(vx::platform::curlLibraryOpen());
    EXPECT_FALSE(mapped()) << "the transfer library stays mapped after the last transfer";
    // Opened again for the next.
    const int id = manager.downloadFile(QUrl(url("/file")), target("first.bin"));
    ASSERT_GT(id, 0);
    EXPECT_TRUE(w.succeeded(id));
    EXPECT_EQ(readFile(target("first.bin")).toStdString(), body);
    EXPECT_FALSE(mapped());
}

TEST_F(Downloads, RequestShapeGetPostAndBarePath)
{
    QFileDownloadManager manager;
    Watch w(manager);
    ScriptedHttpServer::Response r;
    r.body = "x";
    server.route("/x", r);
    server.route("/", r);

    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl(url("/x?a=1")), target("get"))));
    // Each download is followed by fetching its request, so the recorded requests stay in step
    // with the downloads.
    auto get = server.waitForRequest(kWait);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->method, "GET");
    EXPECT_EQ(get->target, "/x?a=1");
    EXPECT_EQ(get->header("User-Agent"), QFileDownloadManager::kUserAgent);
    // The port written in the URL is the one used (the server is not on 80).
    EXPECT_EQ(get->header("Host"), server.hostPort());

    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl(url("/x?a=1")), target("post"), QRequestThread::Post)));
    auto post = server.waitForRequest(kWait);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->method, "POST");
    // For a POST the query moves from the address into the body: "/x?a=1" becomes target "/x" with
    // body "a=1".
    EXPECT_EQ(post->target, "/x");
    EXPECT_EQ(post->body, "a=1");
    EXPECT_EQ(post->header("Content-Type"), "application/x-www-form-urlencoded");

    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl(url("")), target("root"))));
    auto root = server.waitForRequest(kWait);
    ASSERT_TRUE(root);
    // An address without a path still has to ask for "/", since a request line needs a target.
    EXPECT_EQ(root->target, "/");

    // Refused at the call itself: a scheme that is not HTTP, text that is no address, and a
    // missing target path. Accepted downloads get an id above 0, so -1 cannot be confused with
    // one.
    EXPECT_EQ(manager.downloadFile(QUrl("ftp://127.0.0.1/x"), target("ftp")), -1);
    EXPECT_EQ(manager.downloadFile(QUrl("not a url"), target("bad")), -1);
    EXPECT_EQ(manager.downloadFile(QUrl(url("/x")), QString()), -1);
}

TEST_F(Downloads, Md5DecidesWhetherTheTargetIsReplaced)
{
    QFileDownloadManager manager;
    Watch w(manager);
    const QString path = target("kept");
    writeFile(path, "old");
    // The checksum has the right length but does not match the body. The transfer itself works, so
    // the failure comes from the comparison, and the old file must survive it.
    EXPECT_FALSE(w.succeeded(manager.downloadFile(QUrl(url("/file")), path, 0, QString(32, QChar('0')))));
    EXPECT_EQ(readFile(path), QByteArray("old"));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));

    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl(url("/file")), path, 0, md5(body))));
    EXPECT_EQ(readFile(path).toStdString(), body);
}

TEST_F(Downloads, FailedRenameIsReported)
{
    QFileDownloadManager manager;
    Watch w(manager);
    // A non-empty folder where the file should go cannot be replaced by it.
    const QString path = target("folder");
    ASSERT_TRUE(QDir().mkpath(path + "/inside"));
    // The whole body arrives here; only the last step, moving the temporary file to its name, can
    // fail.
    EXPECT_FALSE(w.succeeded(manager.downloadFile(QUrl(url("/file")), path)));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST_F(Downloads, IntoCallersFile)
{
    QFileDownloadManager manager;
    Watch w(manager);
    QFile file(target("mine"));
    // The file is passed in closed. The manager opens it and has closed it again by the time the
    // end is reported, so it can be read back at once. The caller keeps ownership, and succeeded()
    // keeps it alive through the transfer.
    EXPECT_TRUE(w.succeeded(manager.downloadInto(QUrl(url("/file")), &file)));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(readFile(file.fileName()).toStdString(), body);
    EXPECT_EQ(manager.downloadInto(QUrl(url("/file")), nullptr), -1);
}

TEST_F(Downloads, CancelStopsAndCleansUp)
{
    QFileDownloadManager manager;
    Watch w(manager);
    const QString path = target("slow");
    const int id = manager.downloadFile(QUrl(url("/slow")), path);
    ASSERT_GT(id, 0);
    // Waits until data has come in, so that the cancel hits a running transfer with something to
    // clean up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.progress.isEmpty(); }, kWait));
    manager.cancel(id + 1000); // unknown: nothing happens
    manager.cancel(id);
    // A cancelled download still reports its end, as a failure. Without that signal this call
    // would time out and fail the test.
    EXPECT_FALSE(w.succeeded(id));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
    EXPECT_EQ(manager.activeCount(), 0);
}

TEST_F(Downloads, StallFailsAndCleansUp)
{
    QFileDownloadManager manager;
    Watch w(manager);
    manager.setStallTimeout(500);
    const QString path = target("stalled");
    EXPECT_FALSE(w.succeeded(manager.downloadFile(QUrl(url("/stalling")), path)));
    EXPECT_FALSE(w.progress.isEmpty()); // it had started
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
}

TEST_F(Downloads, DestroyingTheManagerStopsEverythingSilently)
{
    // Held by pointer so that the manager can be destroyed in mid-transfer while the Watch stays
    // to notice any late signal.
    auto manager = std::make_unique<QFileDownloadManager>();
    Watch w(*manager);
    const int a = manager->downloadFile(QUrl(url("/slow")), target("a"));
    const int b = manager->downloadFile(QUrl(url("/slow")), target("b"));
    ASSERT_NE(a, b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.progress.size() >= 2; }, kWait));
    manager.reset();
    // Keeps the event loop running for a while, so that an end signal still in the queue would be
    // delivered and caught below.
    QTest::qWait(200);
    EXPECT_TRUE(w.ended.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(target("a") + ".tmp"));
    EXPECT_FALSE(QFileInfo::exists(target("b") + ".tmp"));
}

TEST_F(Downloads, HttpsChecksTheServerCertificate)
{
    vxtest::TempDir caDir;
    vxtest::TestCa ca(caDir.path(), "dl");
    // The certificate covers both the name and the address of this machine, so the first refusal
    // below can only come from its unknown issuer.
    ScriptedHttpServer tls(ca.issueServer("web", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(tls.ok());
    ScriptedHttpServer::Response r;
    r.body = body;
    tls.route("/file", r);
    const QUrl u(QString::fromStdString(tls.base() + "/file"));

    QFileDownloadManager manager;
    Watch w(manager);
    EXPECT_FALSE(w.succeeded(manager.downloadFile(u, target("untrusted"))));
    EXPECT_FALSE(QFileInfo::exists(target("untrusted")));

    // Same server and same manager as before; only the trusted issuers change, and the next
    // download picks them up.
    manager.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca.caFile())));
    EXPECT_TRUE(w.succeeded(manager.downloadFile(u, target("trusted"))));
    EXPECT_EQ(readFile(target("trusted")).toStdString(), body);

    // A trusted certificate for another name is still refused.
    ScriptedHttpServer other(ca.issueServer("other", {"elsewhere.test"}, {}));
    ASSERT_TRUE(other.ok());
    other.route("/file", r);
    // The issuer is trusted by now, so what remains wrong is the name: the certificate is for
    // elsewhere.test, not for the host in the address.
    EXPECT_FALSE(w.succeeded(manager.downloadFile(QUrl(QString::fromStdString(other.base() + "/file")), target("misnamed"))));
    EXPECT_FALSE(QFileInfo::exists(target("misnamed")));
}

TEST_F(Downloads, ProxyWithBasicAuthIsPerRequest)
{
    vxpeer::TinyProxyPeer proxy("dluser", "dlsecret");
    if (!proxy.ok())
        GTEST_SKIP() << proxy.error();

    QFileDownloadManager manager;
    Watch w(manager);
    manager.setProxy("127.0.0.1", proxy.port(), 1, "dluser", "wrong");
    // All three downloads are started before any end is waited for. Each has to keep the proxy
    // settings in force when it was started; if they were read later, the first would see the good
    // password or no proxy and succeed.
    const int refused = manager.downloadFile(QUrl(url("/file")), target("refused"));
    manager.setProxy("127.0.0.1", proxy.port(), 1, "dluser", "dlsecret");
    const int through = manager.downloadFile(QUrl(url("/file")), target("through"));
    manager.setProxy(QString(), 0, 0, QString(), QString());
    const int direct = manager.downloadFile(QUrl(url("/file")), target("direct"));

    EXPECT_FALSE(w.succeeded(refused));
    EXPECT_TRUE(w.succeeded(through));
    EXPECT_TRUE(w.succeeded(direct));
    EXPECT_EQ(readFile(target("through")).toStdString(), body);
}

// Sets an environment variable for the life of the object.
struct ScopedEnv
{
    ScopedEnv(const char* name, const std::string& value) : name(name)
    {
        // Copies the old value before setenv is called, because the pointer from getenv may not
        // stay valid after a change.
        if (const char* old = std::getenv(name))
            before = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (before)
            ::setenv(name, before->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Only the pointer is kept, so the name has to outlive the object; the string literals used
    // here do.
    const char* name;
    // Empty when the variable was not set before. The destructor then removes it instead of
    // leaving it set to nothing.
    std::optional<std::string> before;
};

TEST_F(Downloads, WithoutAProxyOfTheUsersTheEnvironmentsAppliesButNeverForLoopback)
{
    ScriptedHttpServer proxy;
    ASSERT_TRUE(proxy.ok());
    ScriptedHttpServer::Response viaProxy;
    viaProxy.body = "via the proxy";
    // The route is a full address because a client sends a proxy the whole URL as the request
    // target, not just the path.
    proxy.route("http://files.example.invalid/file", viaProxy);
    const ScopedEnv http("http_proxy", proxy.base());
    // Overrides whatever the surrounding environment holds, here and for no_proxy, so the result
    // depends only on the values set in this test.
    const ScopedEnv all("all_proxy", "");
    ScopedEnv none("no_proxy", "");

    QFileDownloadManager manager;
    Watch w(manager);
    // A name only the proxy knows goes through the proxy ...
    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl("http://files.example.invalid/file"), target("proxied"))));
    EXPECT_EQ(readFile(target("proxied")), QByteArray("via the proxy"));
    const auto asked = proxy.waitForRequest(1000);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->target, "http://files.example.invalid/file");
    // ... this machine's own server is reached directly ...
    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl(url("/file")), target("direct"))));
    EXPECT_EQ(readFile(target("direct")).toStdString(), body);
    // The same server by name instead of by number: both forms of the loopback address have to
    // bypass the proxy.
    const std::string localhost = "http://localhost:" + std::to_string(server.port()) + "/file";
    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl(QString::fromStdString(localhost)), target("named"))));
    // Still the one request from the first download, so neither loopback download went through the
    // proxy.
    EXPECT_EQ(proxy.requestCount(), 1);
    // ... and no_proxy's names skip it (here: a name nobody resolves).
    {
        // The entry names the parent domain and has to cover files.example.invalid as well.
        // Without the proxy the name must be resolved directly, and names under .invalid never
        // resolve. The earlier value returns at the end of the block.
        const ScopedEnv skip("no_proxy", "example.invalid");
        EXPECT_FALSE(w.succeeded(manager.downloadFile(QUrl("http://files.example.invalid/file"), target("skipped"))));
    }
    EXPECT_EQ(proxy.requestCount(), 1);
    // The user's own proxy wins over the environment's.
    vxpeer::TinyProxyPeer own("dluser", "dlsecret");
    if (!own.ok())
        return;
    manager.setProxy("127.0.0.1", own.port(), 1, "dluser", "dlsecret");
    EXPECT_TRUE(w.succeeded(manager.downloadFile(QUrl(url("/file")), target("own"))));
    // Unlike the environment's proxy, one set by the user applies to loopback addresses too. The
    // count shows that the environment's was not asked.
    EXPECT_EQ(proxy.requestCount(), 1);
}

} // namespace
