#include "ServicesFixture.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

namespace servicestest {

void HttpsTest::SetUp()
{
    ca = std::make_unique<vxtest::TestCa>(dir.path(), "services");
    server = std::make_unique<vxpeer::ScriptedHttpServer>(ca->issueServer("web", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(server->ok());
    downloads.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca->caFile())));
    // Below the waits of the tests, so that a hung transfer fails within
    // them; above what setting up TLS takes in the sanitizer build on a
    // loaded machine (every authority of the system is parsed per
    // connection, at several seconds there).
    downloads.setStallTimeout(15000);
}

QString HttpsTest::url(const std::string& path) const
{
    return QString::fromStdString(server->base() + path);
}

QString HttpsTest::otherHostUrl(const std::string& path) const
{
    return QStringLiteral("https://localhost:%1").arg(server->port()) + QString::fromStdString(path);
}

void HttpsTest::serve(const std::string& path, const std::string& body, int status)
{
    vxpeer::ScriptedHttpServer::Response r;
    r.status = status;
    r.body = body;
    server->route(path, r);
}

int HttpsTest::requestsFor(const std::string& path)
{
    while (auto r = server->waitForRequest(0))
        seen.push_back(*r);
    int n = 0;
    for (const auto& r : seen)
        if (r.target.substr(0, r.target.find('?')) == path)
            ++n;
    return n;
}

QByteArray pngBytes(const QColor& colour, int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace servicestest
