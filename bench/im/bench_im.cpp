// 1000 messages, one after another, into one open conversation window on the
// offscreen platform, as they arrive from a contact: each is read, shown with
// its header and emoticons, laid out and painted, and written to the history.
// Printed: the time to show each (median, 90th percentile, worst) with the
// history written and with it switched off, and the cost of the history
// write alone per message as the file grows to 1000 records.
//   bench_im [messages]
#include "tests/im/FakeIMHost.h"
#include "velmar/Vemvox-QT/im/Emoticons.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/MessageHistory.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Figures
{
    double median = 0;
    double p90 = 0;
    double worst = 0;
};

Figures figuresOf(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

std::string message(int i)
{
    // A typical message of this client: body format, a few words, an emoticon now and then.
    return "<div style='margin-left:10;margin-top:0;margin-bottom:0;word-wrap:break-word'>\n"
           " <font color='#000080' style='font-size:10pt;font-family:Arial'>Message number " +
           std::to_string(i) + (i % 4 == 0 ? " :) " : " ") +
           "with a few more words to wrap the line in a window of the usual size, and a link "
           "<a href=\"http://www.example.org\" target=\"_new\">http://www.example.org</a></font><br></div>";
}

Figures run(imtest::FakeIMHost& host, QResourceManager& appRes, QResourceManager& skin, int count, bool history,
            const std::string& bob)
{
    host.prefs->setCtrlFlags(history ? host.prefs->ctrlFlags() | (1 << 13) : host.prefs->ctrlFlags() & ~(1 << 13));
    host.fake.addBuddy(bob, "Bob Builder", 1);
    QIMForm* form = openIMForm(bob, &appRes, &skin);
    form->show();
    QCoreApplication::processEvents();
    std::vector<double> ms;
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i)
    {
        timer.start();
        form->onMessageArrived(message(i), 0);
        // Shown: laid out and painted.
        form->conversationView()->htmlView()->viewport()->repaint();
        ms.push_back(timer.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents();
    }
    closeIMForm(bob);
    return figuresOf(ms);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    QTemporaryDir dir;
    imtest::FakeIMHost host;
    host.folder = dir.path() + QStringLiteral("/account/");
    QResourceManager appRes(QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kAppResArchive, QString::fromLatin1(vxskin::kAppResXml));
    QResourceManager skin(QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kWindowSkinArchive,
                          QString::fromLatin1(vxskin::kWindowSkinXml));
    setIMHost(&host);
    initIMForms();

    // A first window warms the caches (fonts, pictures) for both runs.
    run(host, appRes, skin, 50, true, "sip:warm_AT_mail.test@127.0.0.1");
    const Figures withHistory = run(host, appRes, skin, count, true, "sip:bob_AT_mail.test@127.0.0.1");
    const Figures without = run(host, appRes, skin, count, false, "sip:carol_AT_mail.test@127.0.0.1");
    std::printf("%d messages into one window, time to show each (ms):\n", count);
    std::printf("  with the history written: median %.2f, 90th percentile %.2f, worst %.2f\n", withHistory.median,
                withHistory.p90, withHistory.worst);
    std::printf("  history switched off:     median %.2f, 90th percentile %.2f, worst %.2f\n", without.median,
                without.p90, without.worst);

    // The history write alone, the file growing record by record.
    im::MessageHistoryFile file(dir.path() + QStringLiteral("/alone/x_im.xml"));
    std::vector<double> ms;
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i)
    {
        timer.start();
        file.append({QStringLiteral("Bob Builder"), QStringLiteral("Alice"),
                     QStringLiteral("Message number %1 with a few more words").arg(i), QDateTime::currentDateTime()});
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    const Figures append = figuresOf(ms);
    const double first = *std::min_element(ms.begin(), ms.begin() + 10);
    const double last = *std::min_element(ms.end() - 10, ms.end());
    std::printf("history append (write and sync of the whole file) per message (ms): median %.2f, 90th percentile "
                "%.2f, worst %.2f; at 10 records %.2f, at %d records %.2f\n",
                append.median, append.p90, append.worst, first, count, last);
    setIMHost(nullptr);
    return 0;
}
