#pragma once

#include "lorica/loricarun.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class QNetworkAccessManager;

// One run of the tool: the tests, the LoricaResult report and its HTTP POST.
// The end of the upload, successful or not, is announced by collectionFinished.
class LoricaDataCollect : public QObject
{
    Q_OBJECT

public:
    LoricaDataCollect(const QString& host, const QString& uploadUrl,
                      const QString& chargenServer = QString(), QObject* parent = nullptr);
    ~LoricaDataCollect() override;

    // Runs the selected tests; with any flag set, builds the report and starts
    // its upload. Returns the upload's 0, or 0 when nothing ran. Raises
    // Lorica::LoricaUndefined as the tests do.
    int start(std::uint32_t flags, int count);

    // Makes the report and writes its debug copies to `debugCopyDir()`.
    void buildReport(const Lorica::LoricaTests& tests);
    // Starts the POST of the report; 0. Raises Lorica::LoricaUndefined without a report.
    int upload();

    std::optional<QByteArray> report() const { return mXmlBinary; }
    // The per-user folder of the debug copies "xmlResult.xml" and "xmlResultQt.xml".
    static QString debugCopyDir();

signals:
    void collectionFinished(int outErr);

public slots:
    void onUploadCompleted(int inId, bool inErr);

private:
    QString mHost;
    QString mUploadUrl;
    QString mChargenServer;
    std::optional<QByteArray> mXmlBinary;
    QNetworkAccessManager* mXmlUploader = nullptr;
    int mRequestId = -1;
    int mLastRequestId = 0;
    int mLastError = 0;
    QString mLastErrorText;
};
