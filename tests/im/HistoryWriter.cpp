// A conversation window that shows one message after another and says so on
// standard output after each: the program a test kills mid-conversation to
// see that every message shown is in the history file.
//   im_history_writer <history folder> <skin folder>
#include "FakeIMHost.h"

#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    imtest::FakeIMHost host;
    host.folder = QString::fromLocal8Bit(argv[1]);
    setIMHost(&host);
    const std::string bob = "sip:bob_AT_mail.test@127.0.0.1";
    host.fake.addBuddy(bob, "Bob Builder", 1);
    QIMForm* form = openIMForm(bob, nullptr, nullptr);
    form->show();
    int n = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        form->onMessageArrived("<div><font>message " + std::to_string(n) + "</font><br></div>", 0);
        std::printf("shown %d\n", n++);
        std::fflush(stdout);
    });
    timer.start(2);
    return app.exec();
}
