/*
 * Provides what the wizard tests share: a wait that keeps Qt running, the loaded skins, a sign-up
 * fixture and a key that signs packages. The sign-up fixture first drives the core by hand until
 * its web address is known, then leaves it to a timer that works whenever the event loop runs. An
 * answer goes from the core to SignUpAnswer, from there as a posted event to the open wizard, and
 * shows as page 2. A test has to call open before the other wizard helpers, since they use the
 * wizard without a check for null.
 */
#pragma once

// The sign-up wizard over the real client core (fake user agent) and the fake
// account service, the upgrade dialog over the scripted HTTPS server, and the
// tuning wizard over the voice engine's file device; each on a desktop of its
// own, with message boxes recorded instead of shown.

#include "CoreFixture.h"
#include "TestCa.h"

#include "tests/peers/process/TempDir.h"
#include "tests/peers/webserver/ScriptedHttpServer.h"
#include "velmar/Vemvox-QT/dialogs/signup/NewUserFormImpl.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <deque>

namespace wiztest {

// Default limit of a wait in milliseconds, 20 seconds.
constexpr int kWait = 20000;

// Handles events between the checks, so timers, network answers and posted events go on meanwhile.
// Returns true as soon as the condition holds and false when the time is up.
inline bool waitFor(const std::function<bool()>& done, int ms = kWait)
{
    return QTest::qWaitFor(done, ms);
}

struct Skins
{
    Skins()
    {
        // VX_SKIN_OUTPUT is a string literal set by the build and is joined with the slash at
        // compile time.
        const QString root = QStringLiteral(VX_SKIN_OUTPUT "/");
        appRes = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kAppResArchive),
                                                    QString::fromLatin1(vxskin::kAppResXml));
        skin = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kWindowSkinArchive),
                                                  QString::fromLatin1(vxskin::kWindowSkinXml));
    }
    std::unique_ptr<QResourceManager> appRes;
    std::unique_ptr<QResourceManager> skin;
};

// Saves what the screen shows of a window (frame included) as
// "<VX_SCREENSHOT_DIR>/<name>@<scale>x.png".
inline void shot(QWidget* window, const QString& name)
{
    // Lets the window finish painting before the screen is read.
    QTest::qWait(150);
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    const QPixmap picture = window->screen()->grabWindow(window->winId());
    EXPECT_FALSE(picture.isNull());
    picture.save(QStringLiteral(VX_SCREENSHOT_DIR "/%1@%2x.png").arg(name, scale));
}

// ---- sign-up -----------------------------------------------------------------------------

// Hands the core's sign-up answer to the open wizard, as the main window does.
struct SignUpAnswer
{
    void onUserAdded(Velmar::VelmarDoc::Result result)
    {
        ++answers;
        // Without an open wizard the answer is only counted. Otherwise it is posted and not
        // delivered on the spot, so the wizard handles it from the event loop after the core's
        // call has returned; Qt then owns the event and deletes it.
        if (NewUserFormImpl* w = NewUserFormImpl::instance())
            QCoreApplication::postEvent(
                w, new VemvoxCustomEvents::QResultEvent(VemvoxCustomEvents::AddUser, static_cast<int>(result)));
    }
    int answers = 0;
};

class SignUp : public vxtest::CoreTest, public Skins
{
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        makeCore();
        // Connected before the core starts, so no answer can be missed.
        core->userAdded += std::make_pair(&answer, &SignUpAnswer::onUserAdded);
        core->start();
        // The timer does not run yet, so the core is driven here until it knows its web address.
        ASSERT_TRUE(vxtest::pumpUntil(*core, [&] { return !core->webBaseUrl().empty(); }));
        pump.setInterval(10);
        QObject::connect(&pump, &QTimer::timeout, [this] { core->process(); });
        pump.start();
    }
    void TearDown() override
    {
        // The wizard holds a plain pointer to the core and goes first. The timer stops next,
        // because its function calls the core, which the base class then takes down.
        wizard.reset();
        pump.stop();
        CoreTest::TearDown();
    }
    NewUserFormImpl& open()
    {
        NewUserFormSetup s;
        s.core = core.get();
        s.brandName = QStringLiteral("Vemvox");
        s.packageBrandName = QStringLiteral("Vemvox");
        s.skin = skin.get();
        wizard = std::make_unique<NewUserFormImpl>(s, nullptr, "NewUserFormImpl");
        // Set before restart and show, so that a message from either of them is recorded too.
        wizard->showMessage = [this](const QString& text) { messages.push_back(text); };
        wizard->restart(appRes.get());
        wizard->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard.get(), 30000));
        return *wizard;
    }
    // Fills both pages and presses Next until the request is sent.
    void fill(const QString& email, const QString& password, const QString& displayName)
    {
        wizard->mEmailLineEdit->setText(email);
        // This single click leads from page 0 to page 1. The click that sends the request is left
        // to the test, which can then look at the wizard first.
        wizard->mNextPushButton->click();
        wizard->mPasswordLineEdit->setText(password);
        wizard->mReEnterPasswordLineEdit->setText(password);
        wizard->mDisplayNameLineEdit->setText(displayName);
    }
    // Page 2 shows success and refusal alike, so a test still has to look at lastResult.
    bool waitForResult() { return waitFor([&] { return wizard->currentPage() == 2; }); }
    // Hands out the oldest message first. An empty queue gives an empty text, which fails a
    // comparison with an expected message instead of crashing.
    QString takeMessage()
    {
        if (messages.empty())
            return QString();
        QString m = messages.front();
        messages.pop_front();
        return m;
    }
    // The service answers the next sign-up with this code.
    void answerWith(const char* code)
    {
        // The raw body goes out as the response, so no account is made. The code is put into the
        // XML as it is and must not contain markup characters.
        service.script({vxtest::FakeAccountService::Script::RawBody, 0,
                        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
                                    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                    "xmlns:ns=\"urn:velmarService\"><SOAP-ENV:Body><ns:addUserResponse><code>") +
                            code + "</code></ns:addUserResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
                        ""});
    }

    QTimer pump;
    SignUpAnswer answer;
    std::unique_ptr<NewUserFormImpl> wizard;
    std::deque<QString> messages;
};

// ---- upgrade -------------------------------------------------------------------------------

struct SigningKey
{
    // Makes a new Ed25519 key pair for each object, so two objects never accept each other's
    // signatures.
    SigningKey()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // Holds the size of the buffer on the way in and the written length on the way out; a raw
        // Ed25519 public key has 32 bytes.
        size_t n = 32;
        publicKey.resize(32);
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &n);
    }
    ~SigningKey() { EVP_PKEY_free(key); }
    // The signature file of a package: Ed25519 over its SHA-256.
    QByteArray signatureOf(const QByteArray& package) const
    {
        const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256);
        QByteArray signature(64, '\0');
        size_t n = 64;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument has to be null, because Ed25519 does its own hashing. What it signs
        // here is the 32 raw bytes of the SHA-256, not their hex text.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        // Ed25519 signs in a single call and cannot be fed in pieces. The signature is 64 bytes
        // long, which is the size of the buffer.
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &n,
                       reinterpret_cast<const unsigned char*>(digest.constData()), digest.size());
        EVP_MD_CTX_free(ctx);
        return signature;
    }
    // Must start as null: key generation then allocates the key, which the destructor frees.
    EVP_PKEY* key = nullptr;
    QByteArray publicKey;
};

} // namespace wiztest
