// The report upload of LoricaDataCollect against our report receiver.

#include "lorica/loricadatacollection.h"
#include "lorica/loricaerrors.h"
#include "tests/peers/http/HttpReceiver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// QCoreApplication keeps references to argc and argv, so they are static and live as long as it
// does. There may be only one application object in a process; it is created on the first call and
// never deleted, which avoids tearing it down during static destruction.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "qlorica_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Runs the event loop until collectionFinished; its value, or -999 after 20 s.
int waitFinished(LoricaDataCollect& collect)
{
    app();
    int result = -999;
    QEventLoop loop;
    // The loop is the context object, so the connection ends with it and the lambda cannot touch
    // result after this function returns. The signal must not have been emitted before this point,
    // or the wait runs to its timeout; callers therefore start the upload and come here without
    // running events in between.
    QObject::connect(&collect, &LoricaDataCollect::collectionFinished, &loop, [&](int err) {
        result = err;
        loop.quit();
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return result;
}

// Sends the private copies of the report to a directory of this process. It must exist before the
// upload code runs, so tests declare it first.
struct StateDir
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("vx-qlorica-state-" + std::to_string(::getpid()));
    StateDir() { ::setenv("XDG_STATE_HOME", dir.c_str(), 1); }
    ~StateDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// report.
std::string fileText(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

TEST(Upload, PostsTheReportToTheConfiguredPathAndKeepsPrivateCopies)
{
    StateDir state;
    vxpeer::HttpReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    // The query "run=7" is there to show that the target is sent whole and not cut at the path.
    LoricaDataCollect collect("127.0.0.1", QString::fromStdString("http://" + receiver.address() +
                                                                  "/NAT/receiver.php?run=7"));
    Lorica::LoricaTests none;
    collect.buildReport(none);
    const std::string text = Lorica::buildReportText(none);
    ASSERT_TRUE(collect.report());
    EXPECT_EQ(collect.report()->toStdString(), text);

    EXPECT_EQ(collect.upload(), 0);
    // upload() returning 0 only means that it was started; the result of the transfer comes with
    // collectionFinished while the event loop runs.
    EXPECT_EQ(waitFinished(collect), 0);
    EXPECT_FALSE(collect.report()) << "released once the upload completed";

    // The receiver records a request before it answers it.
    auto r = receiver.waitForRequest(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/NAT/receiver.php?run=7");
    EXPECT_EQ(r->header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r->header("Host"), receiver.address());
    EXPECT_EQ(r->body, text);
    // Lines end with a plain line feed, also in transit, and the last line has one too.
    EXPECT_EQ(r->body.find('\r'), std::string::npos);
    EXPECT_EQ(r->body.back(), '\n');

    for (const char* name : {"xmlResult.xml", "xmlResultQt.xml"})
    {
        std::filesystem::path copy = state.dir / "Vemvox" / name;
        EXPECT_EQ(fileText(copy), text) << name;
        struct stat st{};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        // Masking with 0777 drops the file type bits; 0600 leaves reading and writing to the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(Upload, AFailedUploadEndsTheRunWithTheErrorNumber)
{
    StateDir state;
    struct Case
    {
        const char* name;
        int status; // 0: nobody listens
        // The number is Qt's error code, not the HTTP status: a 500 answer gives
        // InternalServerError, which is 401, and a 404 gives ContentNotFoundError, which is 203.
        int error;
    };
    for (const Case& c : {Case{"connection refused", 0, QNetworkReply::ConnectionRefusedError},
                          Case{"server error", 500, QNetworkReply::InternalServerError},
                          Case{"not found", 404, QNetworkReply::ContentNotFoundError}})
    {
        SCOPED_TRACE(c.name);
        std::string url;
        // Declared outside the branches so that the receiver is still listening while the upload
        // runs. The one in the else branch must be gone by then, so it ends with its block.
        std::unique_ptr<vxpeer::HttpReceiver> receiver;
        if (c.status)
        {
            receiver = std::make_unique<vxpeer::HttpReceiver>(0x7F000001, 0, c.status);
            url = "http://" + receiver->address() + "/NAT/receiver.php";
        }
        else
        {
            vxpeer::HttpReceiver closed; // take a free port, then let it go
            url = "http://" + closed.address() + "/NAT/receiver.php";
        }
        LoricaDataCollect collect("127.0.0.1", QString::fromStdString(url));
        collect.buildReport(Lorica::LoricaTests{});
        collect.upload();
        EXPECT_EQ(waitFinished(collect), c.error);
    }
}

TEST(Upload, CompletionOfAnotherRequestIsIgnoredAndNoReportMeansNoUpload)
{
    StateDir state;
    vxpeer::HttpReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    LoricaDataCollect collect("127.0.0.1", QString::fromStdString("http://" + receiver.address() + "/NAT/receiver.php"));
    // Without buildReport there is nothing to send and upload() throws. The object stays usable:
    // the same one completes an upload below.
    EXPECT_THROW(collect.upload(), Lorica::LoricaUndefined);

    int finishedCount = 0;
    QObject::connect(&collect, &LoricaDataCollect::collectionFinished, [&](int) { ++finishedCount; });
    collect.buildReport(Lorica::LoricaTests{});
    collect.upload();
    // Request number 999 is not the one just started. With either value of the flag the call must
    // not end the run or release the report, which the real transfer still needs.
    collect.onUploadCompleted(999, false);
    collect.onUploadCompleted(999, true);
    EXPECT_EQ(finishedCount, 0);
    EXPECT_TRUE(collect.report());
    EXPECT_EQ(waitFinished(collect), 0);
    // The counter was connected before waitFinished connected its own slot, and Qt calls slots in
    // the order of connection, so it is up to date when the loop quits. A count of 1 shows that
    // the run ended once only.
    EXPECT_EQ(finishedCount, 1);
}

} // namespace
