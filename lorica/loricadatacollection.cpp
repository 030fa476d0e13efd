/*
 * Runs the selected network tests, turns them into an XML report and posts it over HTTP. start()
 * blocks while the tests run, but the upload is asynchronous: it returns once the POST is queued,
 * and the Qt event loop must run for collectionFinished to arrive. The report is kept in
 * mXmlBinary from buildReport() until the upload completes, and a request id ties each completion
 * to the latest POST.
 */
#include "lorica/loricadatacollection.h"

#include "base/Log.h"
#include "lorica/loricaerrors.h"
#include "lorica/trace.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace {

// The upload has no limit of its own; a receiver that never answers ends the
// run after this long.
constexpr int kUploadTimeoutMs = 30000;

// Writes a private (0600) file; false when it cannot be opened or written.
bool writePrivateFile(const std::string& path, const char* data, std::size_t size)
{
    // The mode given here applies only to a newly created file, so the fchmod below also narrows
    // one that already existed. A symbolic link as the last path component makes the open fail.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    bool ok = true;
    // A write may take only part of the data, so the loop goes on from where the last one stopped.
    while (size > 0)
    {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
        {
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

} // namespace

LoricaDataCollect::LoricaDataCollect(const QString& host, const QString& uploadUrl,
                                     const QString& chargenServer, QObject* parent)
    : QObject(parent), mHost(host), mUploadUrl(uploadUrl), mChargenServer(chargenServer)
{
}

LoricaDataCollect::~LoricaDataCollect() = default;

QString LoricaDataCollect::debugCopyDir()
{
    return QString::fromStdString(vx::Log::userStateDir());
}

int LoricaDataCollect::start(std::uint32_t flags, int count)
{
    Lorica::LoricaTests tests =
        Lorica::runTests(mHost.toStdString(), flags, count, mChargenServer.toStdString());
    // Without flags there is no report and no upload, so collectionFinished is not emitted for
    // this call.
    if (flags == 0)
        return 0;
    buildReport(tests);
    int result = upload();
    Lorica::traceRaw(std::to_string(result));
    return result;
}

void LoricaDataCollect::buildReport(const Lorica::LoricaTests& tests)
{
    const std::string text = Lorica::buildReportText(tests);
    mXmlBinary = QByteArray::fromStdString(text);

    // Debug copies for whoever looks into a run, private to the user.
    const std::string dir = debugCopyDir().toStdString();
    // If the first copy cannot be saved, the report text goes to the trace instead; the second
    // copy is optional and its result is ignored.
    if (!writePrivateFile(dir + "/xmlResult.xml", text.data(), text.size()))
        Lorica::traceRaw(text);
    writePrivateFile(dir + "/xmlResultQt.xml", mXmlBinary->constData(),
                     static_cast<std::size_t>(mXmlBinary->size()));
}

int LoricaDataCollect::upload()
{
    if (!mXmlBinary)
        throw Lorica::LoricaUndefined("XML data not ready, can't upload");

    delete mXmlUploader;
    mXmlUploader = new QNetworkAccessManager(this);
    mXmlUploader->setObjectName(QStringLiteral("mXmlUploader"));

    QNetworkRequest request{QUrl(mUploadUrl)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=\"utf-8\""));
    request.setTransferTimeout(kUploadTimeoutMs);

    QNetworkReply* reply = mXmlUploader->post(request, *mXmlBinary);
    const int id = ++mLastRequestId;
    mRequestId = id;
    // The error is stored before the completion is handled, and the reply is released with
    // deleteLater because it is still emitting its signal.
    connect(reply, &QNetworkReply::finished, this, [this, reply, id] {
        mLastError = static_cast<int>(reply->error());
        mLastErrorText = reply->errorString();
        const bool failed = reply->error() != QNetworkReply::NoError;
        reply->deleteLater();
        onUploadCompleted(id, failed);
    });
    return 0;
}

void LoricaDataCollect::onUploadCompleted(int inId, bool inErr)
{
    // Ignores a completion that is not the current one: if request 2 has started, the end of
    // request 1 changes nothing.
    if (inId != mRequestId || !mXmlUploader)
        return;
    // Report and id are cleared before the signal, on failure too, so another upload() first needs
    // a new buildReport().
    mXmlBinary.reset();
    mRequestId = -1;
    if (!inErr)
    {
        emit collectionFinished(0);
        return;
    }
    std::cerr << mLastErrorText.toStdString() << std::endl;
    std::cerr << "ErrCode=" << mLastError << std::endl;
    emit collectionFinished(mLastError);
}
