/*
 * Copies the end of a log file, blanks out credentials in it and sends it by FTP from a background
 * thread. upload() runs on the caller's thread: it reads, names and redacts the log, queues a
 * finished job and returns. work() takes the jobs one at a time, hands each to send() and posts
 * the outcome back as the uploadFinished signal. One mutex guards the queue, the secrets and the
 * stop flag, while an atomic flag lets the destructor break into a running transfer. A secret has
 * to be added before the upload it should apply to.
 */
#include "velmar/Vemvox-QT/diagnostics/QResipReporter.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

#include <QFile>
#include <QMetaObject>
#include <QUrl>

#include "platform/curl/CurlLibrary.h"
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Only the newest part of a larger log is uploaded.
constexpr qint64 kMaxUpload = 16LL * 1024 * 1024;
const std::string kRedacted = "<redacted>";

// The length does not change, so offsets found in the lowered copy also fit the original line.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Blanks what follows `marker` (case-insensitive) up to the end of the line,
// or, with `token`, up to the end of the value (blank, ';', '&', ',', quote).
void blankAfter(std::string& line, const std::string& lowerLine, const std::string& marker, bool token)
{
    std::size_t from = 0;
    std::string lowered = lowerLine;
    while ((from = lowered.find(marker, from)) != std::string::npos)
    {
        std::size_t start = from + marker.size();
        if (token)
        {
            while (start < line.size() && (line[start] == ' ' || line[start] == '=' || line[start] == ':' ||
                                           line[start] == '"'))
                ++start;
            std::size_t end = start;
            // Because '<' ends a value, a placeholder already standing here counts as an empty
            // value and is left as it is.
            while (end < line.size() && !std::strchr(" \t;&,\"<>", line[end]))
                ++end;
            if (end > start)
            {
                line.replace(start, end - start, kRedacted);
                // The lowered copy gets the same replacement so that its offsets still match the
                // line when the search goes on.
                lowered.replace(start, end - start, kRedacted);
            }
            from = start + kRedacted.size();
        }
        else
        {
            while (start < line.size() && line[start] == ' ')
                ++start;
            std::size_t end = line.size();
            if (end > start && line[end - 1] == '\r')
                --end;
            if (end > start)
                line.replace(start, end - start, kRedacted);
            return;
        }
    }
}


struct Upload
{
    const std::string* data;
    std::size_t offset = 0;
};

// Gives libcurl the next piece and moves the offset on; 0 means the end of the data. With 100000
// bytes and a 65536-byte buffer the results are 65536, 34464 and 0.
size_t readChunk(char* buffer, size_t size, size_t count, void* user)
{
    auto* u = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, u->data->size() - u->offset);
    std::memcpy(buffer, u->data->data() + u->offset, n);
    u->offset += n;
    return n;
}

// Any result but 0 makes libcurl end the transfer with an error, so send() returns false.
int abortCheck(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

// Four random bytes give eight hex digits, which keep apart names made within the same second. If
// the random source fails, the clock's milliseconds modulo 100000000 serve instead, at most seven
// hex digits.
QString randomSuffix()
{
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return QString::number(QDateTime::currentMSecsSinceEpoch() % 100000000, 16);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

} // namespace

// One buffer serves both reads, so the user name is copied out before the password text overwrites
// it.
FtpAccount FtpAccount::fromStore(RegistryInterface& store, const std::optional<CipherKey>& key)
{
    FtpAccount account;
    std::vector<char> buffer(1024);
    store.readString("LogUploadUser", buffer.data(), static_cast<int>(buffer.size()), "vemvox", nullptr);
    account.user = QString::fromUtf8(buffer.data());
    store.readString("LogUploadPasswordEnc", buffer.data(), static_cast<int>(buffer.size()), "", nullptr);
    if (key && buffer[0])
        account.password = QString::fromStdString(aesDecryptString(buffer.data(), key->data()));
    return account;
}

void FtpAccount::storePassword(RegistryInterface& store, const std::optional<CipherKey>& key,
                               const std::string& password)
{
    // Without a key nothing is written, and the stored value stays as it was.
    if (!key)
        return;
    // An empty password is stored as empty text, which fromStore() reads back as no password. The
    // encrypted temporary lives until the whole call is over, so its c_str() stays valid.
    store.writeString("LogUploadPasswordEnc", password.empty() ? "" : aesEncryptString(password, key->data()).c_str());
}

QResipReporter::QResipReporter(QObject* parent, FtpAccount account, const QString& logPath)
    : QObject(parent), mAccount(std::move(account)),
      mLogPath(logPath.isEmpty() ? QString::fromStdString(vx::Log::userStateDir() + "/resip.log") : logPath)
{
    setObjectName(QStringLiteral("ResipResport"));
    // Started in the body, once the members exist, because work() uses the mutex, the queue and
    // the flags at once.
    mWorker = std::thread([this] { work(); });
}

QResipReporter::~QResipReporter()
{
    {
        // The flag changes under the lock so that the worker can't miss the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
        mQueue.clear();
    }
    // Ends a running transfer through abortCheck(); otherwise the join below could wait for the
    // whole upload.
    mAbort = true;
    mWake.notify_all();
    mWorker.join();
}

void QResipReporter::addSecret(const std::string& secret)
{
    // An empty text would match at every position and keep the replacing loop in redact() running
    // forever.
    if (secret.empty())
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    mSecrets.push_back(secret);
}

// Account "a.b" in year 2024, month 3, day 7 at 09:05:02 with suffix "1f2e" gives
// "a_b2024-3-7-9-5-2-1f2e.log". The numbers are not padded, and nothing separates the account from
// the year.
QString QResipReporter::remoteName(const std::string& accountId, const QDateTime& t, const QString& suffix)
{
    QString account;
    if (accountId.empty())
        account = QStringLiteral("resip");
    for (unsigned char c : accountId)
        account += (std::isalnum(c) || c == '_' || c == '-' || c == '@') ? QChar(c) : QChar('_');
    const QDate d = t.date();
    const QTime h = t.time();
    return account + QStringLiteral("%1-%2-%3-%4-%5-%6")
                         .arg(d.year())
                         .arg(d.month())
                         .arg(d.day())
                         .arg(h.hour())
                         .arg(h.minute())
                         .arg(h.second()) +
           (suffix.isEmpty() ? QString() : QLatin1Char('-') + suffix) + QStringLiteral(".log");
}

// Works line by line: known secrets first, then whole header values, then identity cookie values.
// Markers are searched as substrings, so "authorization:" also finds Proxy-Authorization and
// "cookie:" also finds Set-Cookie. "Authorization: Digest abc" becomes "Authorization:
// <redacted>". A last line without a newline stays without one.
std::string QResipReporter::redact(const std::string& log, const std::vector<std::string>& secrets)
{
    std::string out;
    out.reserve(log.size());
    std::size_t pos = 0;
    while (pos < log.size())
    {
        std::size_t end = log.find('\n', pos);
        const bool last = end == std::string::npos;
        std::string line = log.substr(pos, last ? std::string::npos : end - pos);
        // The search resumes behind the placeholder, so a secret such as "red" is not found again
        // inside the text that replaced it.
        for (const std::string& secret : secrets)
            for (std::size_t at = 0; (at = line.find(secret, at)) != std::string::npos; at += kRedacted.size())
                line.replace(at, secret.size(), kRedacted);
        const std::string l = lower(line);
        if (l.find("authorization:") != std::string::npos)
            blankAfter(line, l, "authorization:", false);
        else if (l.find("cookie:") != std::string::npos)
            blankAfter(line, l, "cookie:", false);
        if (lower(line).find("idcookie") != std::string::npos)
            blankAfter(line, lower(line), "idcookie", true);
        out += line;
        if (!last)
            out += '\n';
        pos = last ? log.size() : end + 1;
    }
    return out;
}

// The returned name is the one uploadFinished reports later, so a caller can match the two. When
// the text is null nothing was queued, and no signal follows.
QString QResipReporter::upload(const std::string& host, const std::string& accountId)
{
    QFile file(mLogPath);
    if (host.empty() || !file.open(QIODevice::ReadOnly))
        return QString();
    // A 20 MiB log is read from offset 4 MiB on.
    if (file.size() > kMaxUpload)
        file.seek(file.size() - kMaxUpload);
    Job job;
    job.data = file.read(kMaxUpload).toStdString();
    file.close();

    job.remoteName = remoteName(accountId, QDateTime::currentDateTime(), randomSuffix());
    // Only the URL holds the encoded form: an '@' in the name becomes "%40" here but stays '@' in
    // the returned name.
    job.url = "ftp://" + host + "/" + QUrl::toPercentEncoding(job.remoteName).toStdString();
    const QString name = job.remoteName;
    std::vector<std::string> secrets;
    {
        // Copied so that redacting a large log does not hold the lock.
        std::lock_guard<std::mutex> lock(mMutex);
        secrets = mSecrets;
    }
    job.data = redact(job.data, secrets);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(job));
    }
    mWake.notify_all();
    return name;
}

void QResipReporter::work()
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
            if (mStop)
                return;
            job = std::move(mQueue.front());
            mQueue.pop_front();
        }
        // Runs without the lock, so upload() can queue further jobs during a transfer.
        const bool ok = send(job);
        // Queued to the thread this object lives in, so the signal is not emitted on the worker.
        // Qt drops the call if the object is destroyed first.
        QMetaObject::invokeMethod(this, [this, name = job.remoteName, ok] { emit uploadFinished(name, ok); },
                                  Qt::QueuedConnection);
    }
}

bool QResipReporter::send(const Job& job)
{
    const vx::platform::CurlHold hold;
    if (!hold)
        return false;
    const vx::platform::CurlLibrary& lib = *hold;
    CURL* curl = lib.easy_init();
    if (!curl)
        return false;
    Upload source{&job.data};
    const std::string user = mAccount.user.toStdString();
    const std::string password = mAccount.password.toStdString();
    lib.easy_setopt(curl, CURLOPT_URL, job.url.c_str());
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    lib.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    lib.easy_setopt(curl, CURLOPT_READFUNCTION, readChunk);
    lib.easy_setopt(curl, CURLOPT_READDATA, &source);
    lib.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.data.size()));
    lib.easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    lib.easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    // Keeps libcurl from using signals for its timeouts, which do not suit a worker thread.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that stalls for a minute is given up.
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // Going away cuts an upload short.
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // libcurl calls abortCheck() only while NOPROGRESS is 0.
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &mAbort);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortCheck);
    const CURLcode result = lib.easy_perform(curl);
    lib.easy_cleanup(curl);
    if (result != CURLE_OK)
        InfoLog(<< "log upload of " << job.remoteName.toStdString() << " failed: " << lib.easy_strerror(result));
    return result == CURLE_OK;
}
