#pragma once

// An HTTPS server on 127.0.0.1 with a certificate of a CA made for the run,
// and a download manager that trusts that CA: the real transport of the
// brand, version and balance requests.

#include "TestCa.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/webserver/ScriptedHttpServer.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"

#include <QByteArray>
#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace servicestest {

constexpr int kWait = 20000;

class HttpsTest : public ::testing::Test
{
protected:
    void SetUp() override;
    // "https://127.0.0.1:<port><path>"
    QString url(const std::string& path) const;
    // The same server under a name that is not allowed ("localhost").
    QString otherHostUrl(const std::string& path) const;
    void serve(const std::string& path, const std::string& body, int status = 200);
    int requestsFor(const std::string& path);
    QString file(const std::string& name) const { return QString::fromStdString(dir.file(name)); }

    vxtest::TempDir dir;
    std::unique_ptr<vxtest::TestCa> ca;
    std::unique_ptr<vxpeer::ScriptedHttpServer> server;
    QFileDownloadManager downloads;
    std::vector<vxpeer::ScriptedHttpServer::Request> seen;
};

QByteArray pngBytes(const QColor& colour, int size = 16);
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);

} // namespace servicestest
