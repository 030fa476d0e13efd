#pragma once

#include "velmar/Vemvox-QT/plugins/VemvoxPlugin.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class QFileDownloadManager;
class QProcessManager;
class RegistryInterface;
class VelmarVersionInfo;

// What a plug-in controller is given besides its managers.
struct PluginControllerOptions
{
    // Raw 32-byte Ed25519 public key; empty: updates are refused. The main
    // window takes it from the "PluginSigningKey" preference.
    QByteArray signingKey;
    // The folder of an install-path kind (0 the program's folder, 1 SysDir,
    // 2 UserAppDir, 3 UserLocalSettingDir, 4 AllUserAppDir), ending in '/';
    // empty for an unknown kind. Default: the program folders.
    std::function<QString(int)> installFolder;
    // How long "--version" may run.
    int versionTimeoutMs = 10000;
};

// Runs the registered plug-ins when they are due and keeps them up to date.
//
// An update the account service announces is downloaded next to its target
// together with its signature (the program's URL with ".sig" added to its
// path: 64 bytes, raw, Base64 or hex), and takes the program's place only
// when the signature verifies against the signing key, a setting. Updates go
// only into the program folders, and a plug-in's arguments are never taken
// from the service.
class QPluginController : public QObject
{
    Q_OBJECT
public:
    using Options = PluginControllerOptions;

    QPluginController(QFileDownloadManager* downloads, QProcessManager* processes, QObject* parent = nullptr,
                      const QString& name = QString(), Options options = Options());
    ~QPluginController() override;

    // Takes ownership; false (and the plug-in deleted) when the name is taken.
    bool addPlugin(VemvoxPlugin* plugin);
    VemvoxPlugin* plugin(const QString& name) const;

    // A program description from the account service.
    void updatePlugin(const VelmarVersionInfo& info);
    // Starts every due plug-in that is not busy, in name order.
    void startAll();
    // Starts the plug-in when it is due; the process id or -1.
    long startPlugin(VemvoxPlugin* plugin, bool reportOutput = false);

    // The file an update of that kind and relative path goes to; empty when the
    // path would leave its folder.
    QString targetPath(int installPathType, const QString& relativePath) const;
    bool hasSigningKey() const;

private slots:
    void onDownloadCompleted(int id, bool failed);
    void onProcessTerminated(long id, int status);
    void onProcessTerminated(long id, int status, const QString& output);

private:
    struct Update
    {
        VemvoxPlugin* plugin = nullptr;
        QString target;
        QString staged;    // the program, before its check
        QString signature; // its signature file
        int programId = -1;
        int signatureId = -1;
        bool programDone = false;
        bool signatureDone = false;
        bool failed = false;
    };
    void finishUpdate(const std::shared_ptr<Update>& update);
    long launch(VemvoxPlugin* plugin, bool reportOutput);

    QFileDownloadManager* mDownloads;
    QProcessManager* mProcesses;
    Options mOptions;
    std::map<QString, std::unique_ptr<VemvoxPlugin>> mPlugins;
    QMap<int, std::shared_ptr<Update>> mDownloadsInFlight;
    QMap<long, VemvoxPlugin*> mRunning;
};
