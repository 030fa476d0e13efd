// The client's entry point.
#include "velmar/Vemvox-QT/app/MainWindowServices.h"
#include "velmar/Vemvox-QT/app/Program.h"
#include "velmar/Vemvox-QT/app/TestReport.h"

#include <malloc.h>

// The main window and its neighbours: the real ones in the program, a small
// fake in the test build that runs start-up and hand-over without services.
ProgramParts makeProgramParts();

#ifdef VEMVOX_TEST_HOOKS
#include <QCoreApplication>
#include <QFile>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <vector>
#endif

int main(int argc, char** argv)
{
    // Large blocks (decoded pictures, the skin while it is read, a window's
    // frame picture) each get pages of their own, given back to the system
    // when freed. glibc's default limit rises to the largest such block freed
    // so far (the skin's 1.9 MB text at start), after which they come from
    // the heap and their pages stay resident once freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ProgramParts parts = makeProgramParts();

#ifdef VEMVOX_TEST_HOOKS
    // Test build only: VEMVOX_TEST_REPORT names a file that gets one line per
    // start-up and hand-over event; "-test-crash" (taken off the command line)
    // crashes once the window is up; VEMVOX_TEST_CRASH=1 crashes at every start;
    // "-test-throw" and VEMVOX_TEST_THROW=1 do the same with an exception thrown
    // before the window exists.
    if (const char* report = std::getenv("VEMVOX_TEST_REPORT"))
    {
        const QString path = QString::fromLocal8Bit(report);
        setTestReportSink([path](const QString& line) {
            QFile file(path);
            if (file.open(QIODevice::Append))
                file.write(QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationPid()).arg(line).toUtf8());
        });
    }
    std::vector<char*> args(argv, argv + argc);
    bool crash = std::getenv("VEMVOX_TEST_CRASH") != nullptr;
    bool fail = std::getenv("VEMVOX_TEST_THROW") != nullptr;
    for (auto it = args.begin() + 1; it != args.end();)
    {
        if (std::strcmp(*it, "-test-crash") == 0)
        {
            crash = true;
            it = args.erase(it);
        }
        else if (std::strcmp(*it, "-test-throw") == 0)
        {
            fail = true;
            it = args.erase(it);
        }
        else
            ++it;
    }
    if (fail)
        parts.createMainWindow = [](QLocaleUtil&) -> std::unique_ptr<IMainWindow> {
            testReport(QStringLiteral("throwing"));
            throw std::runtime_error("the main window cannot be made");
        };
    if (crash)
        parts.afterStart = [] {
            // A socket as a library opens it, without close-on-exec: the
            // restarted program must not inherit it.
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                testReport(QStringLiteral("holding udp %1").arg(ntohs(address.sin_port)));
            testReport(QStringLiteral("crashing"));
            std::raise(SIGSEGV);
        };
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    return runVemvox(count, args.data(), parts);
#else
    return runVemvox(argc, argv, parts);
#endif
}
