/*
 * Asks for consent in a message box and, on a yes, uploads the log and opens the customer-service
 * page. runReportProblem builds the box and returns without waiting; the answer arrives later
 * through the box's finished signal, whose handler calls sendReport. sendReport fetches the
 * reporter, preferences and core from the window again, so it works with their state at the time
 * of the answer. When no report server is set, the box only informs and no handler is connected.
 */
#include "velmar/Vemvox-QT/mainwindow/ReportProblem.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/diagnostics/QResipReporter.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Free functions have no QObject::tr, so this stands in for it; the context "ReportProblem" has to
// match the one in the translation files.
QString tr(const char* text)
{
    return QCoreApplication::translate("ReportProblem", text);
}

void sendReport(MainFormImpl& window)
{
    MainFormImplAction* action = window.action();
    QResipReporter* reporter = action ? action->resipReporter() : nullptr;
    if (!reporter)
        return;
    Preferences& prefs = action->preferences();
    // The stored password must not leave in a log line that happens to hold it.
    const std::string password = prefs.password();
    // The password has to be registered before upload() runs; an empty one leaves nothing to blank
    // out.
    if (!password.empty())
        reporter->addSecret(password);
    const QString name = reporter->upload(prefs.reportServer(), prefs.accountId());
    // A null name does not end the report: the page still opens, just without the resiplog_path
    // parameter.
    if (name.isNull())
        InfoLog(<< "problem report: no log to upload");
    Velmar::VelmarDoc* core = window.core();
    const QString base = core ? QString::fromStdString(core->webBaseUrl()) : QString();
    if (base.isEmpty())
        return;
    QString page = base + QStringLiteral("sso/customerService/?");
    // Percent-encoding keeps the name a single query value: "a&b" is sent as "a%26b" instead of
    // starting a second parameter.
    if (!name.isEmpty())
        page += QStringLiteral("resiplog_path=") + QString::fromLatin1(QUrl::toPercentEncoding(name));
    shellOpen(page);
}

} // namespace

void runReportProblem(MainFormImpl& window)
{
    // The object name is how a second call finds a box that is still open and raises it instead of
    // stacking another. WA_DeleteOnClose below removes the closed box, so that the next call
    // builds a new one.
    const QString boxName = QStringLiteral("MainFormImpl::mReportProblemBox");
    if (auto* open = window.findChild<QMessageBox*>(boxName))
    {
        open->raise();
        open->activateWindow();
        return;
    }
    Preferences& prefs = window.action()->preferences();
    const QString server = QString::fromStdString(prefs.reportServer());
    QString account = QString::fromStdString(prefs.accountId());
    if (account.isEmpty())
        account = tr("none");
    auto* box = new QMessageBox(&window);
    box->setObjectName(boxName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(tr("Report a Problem"));
    box->setIcon(QMessageBox::Question);
    if (server.isEmpty())
    {
        box->setText(tr("No report server is set, so the log cannot be sent."));
        box->setStandardButtons(QMessageBox::Ok);
        box->open();
        return;
    }
    box->setText(tr("Support staff can look into the problem with this program's log. "
                    "If you agree, the following is sent to %1:")
                     .arg(server));
    box->setInformativeText(tr("- the log of this program (the last part of it), with passwords, "
                               "authorization lines and cookies removed;\n"
                               "- your account name (%1) and the time, which name the sent file.\n\n"
                               "Then the customer-service page opens in your browser.\n\n"
                               "Send the log?")
                                .arg(account));
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::No);
    box->button(QMessageBox::Yes)->setText(tr("Send"));
    box->button(QMessageBox::No)->setText(tr("Don't Send"));
    // Any result other than Yes counts as a refusal. With the window as context object, the
    // connection ends when the window is destroyed, so the captured reference is not used after
    // that.
    QObject::connect(box, &QMessageBox::finished, &window, [&window](int result) {
        if (result == QMessageBox::Yes)
            sendReport(window);
        else
            InfoLog(<< "problem report: the user did not agree to send the log");
    });
    box->open();
}
