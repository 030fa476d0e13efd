// The whole program, as a user runs it: vemvox on a virtual X server (Xvfb),
// signed in to the fake services on loopback with a contact list of 200 buddies
// in categories. Measures the time from start to a usable window (the window
// shown, then signed in with the whole list, as the control interface reports
// it) and, once it idles, its resident memory and CPU over a minute.
//
//   bench_program [--contacts N] [--idle-seconds S] [--program PATH] [--env NAME=VALUE]...
//                 [--hidden 1] [--runs N] [--settle-seconds S] [--smaps PATH]
//
// --runs N starts the program N times, one after the other, each on a fresh
// profile, and ends with the minimum, median and maximum of each figure. The
// idle minute starts --settle-seconds (15) after the list is complete.
//
// --hidden 1 unmaps the window once the list is complete, as when the user put
// it away (minimised or closed to the tray), and measures the idle cost then.
//
// --smaps PATH keeps a copy of the program's /proc/PID/smaps taken when its
// resident size is read (one file per run: PATH, PATH.2, ...), to see which
// mappings hold the memory.
//
// A program whose window offers no control interface (an older build given
// with --program) is timed to its window's showing only.

#include "platform/desktop/InstanceChannel.h"
#include "tests/peers/account-service/FakeAccountService.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "tests/peers/stun/StunTestServer.h"
#include "tests/peers/xwindow/XWindows.h"
#include "velmar/Vemvox-QT/control/ControlProtocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using vx::platform::InstanceClient;
using vx::platform::InstanceFrame;

namespace {

const std::string kAccount = "alice@bench.test";
const std::string kPassword = "bench";

double msSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// CPU time (user + system) of a process, in clock ticks.
long long cpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks: count fields after its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14)
            utime = std::stoll(field);
        else if (i == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

// CPU time of each thread of a process as the scheduler counts it, in
// nanoseconds (exact, where clock ticks miss a thread that wakes often for a
// moment), by thread id; empty without schedstat.
std::map<std::string, long long> cpuNanoseconds(pid_t pid)
{
    std::map<std::string, long long> out;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        std::ifstream stat(task.path() / "schedstat");
        long long ns = 0;
        if (stat >> ns)
            out[task.path().filename().string()] = ns;
    }
    return out;
}

// The CPU the threads used between two samples: a thread that ended between
// them is left out (its time went with it), one that started counts whole.
long long cpuBetween(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after)
{
    long long total = 0;
    for (const auto& [tid, ns] : after)
    {
        const auto b = before.find(tid);
        total += ns - (b == before.end() ? 0 : b->second);
    }
    return total;
}

// A "Name:   value kB" line of /proc/PID/status, in KiB.
long statusKiB(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

// Context switches of each thread of a process (how often it woke up), by
// thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long long>> contextSwitches(pid_t pid)
{
    std::map<std::string, std::pair<std::string, long long>> out;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        long long total = 0;
        while (std::getline(status, line))
        {
            if (line.rfind("Name:", 0) == 0)
                name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atoll(line.c_str() + line.find(':') + 1);
        }
        out[task.path().filename().string()] = {name, total};
    }
    return out;
}

int threadCount(pid_t pid)
{
    return static_cast<int>(statusKiB(pid, "Threads"));
}

void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// The control interface of the running program: attached once the main window
// answers.
class Control
{
public:
    explicit Control(QString socket) : mSocket(std::move(socket)) {}

    // Tries to attach; true once attached. `signedIn` tells the state at attach.
    bool attach(bool& signedIn)
    {
        if (!mClient.isConnected() && !mClient.connectTo(mSocket, 100))
            return false;
        if (!mAttachSent)
        {
            mClient.send(vx::platform::windowMessageFrame(vx::control::kDiscoverMessage));
            mAttachSent = true;
        }
        InstanceFrame frame;
        while (mClient.receive(frame, 50))
        {
            quint32 message = 0;
            qint64 w = 0, l = 0;
            if (vx::platform::decodeWindowMessage(frame, message, w, l) && message == vx::control::kAttachMessage)
            {
                signedIn = l == vx::control::kAttachSignedIn;
                return true;
            }
        }
        return false;
    }

    // Waits up to `ms` for the signed-in notice (or an attach saying so).
    bool waitSignedIn(int ms)
    {
        QDeadlineTimer deadline(ms);
        InstanceFrame frame;
        while (mClient.receive(frame, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
        {
            quint32 message = 0;
            qint64 w = 0, l = 0;
            if (frame.kind == vx::control::kSignedIn)
                return true;
            if (vx::platform::decodeWindowMessage(frame, message, w, l) && message == vx::control::kAttachMessage &&
                l == vx::control::kAttachSignedIn)
                return true;
            if (deadline.hasExpired())
                break;
        }
        return false;
    }

    // The contact list's entries naming a buddy of the benchmark's domain.
    int contactCount()
    {
        mClient.send(vx::platform::windowMessageFrame(vx::control::kRequestContactList));
        InstanceFrame frame;
        while (mClient.receive(frame, 2000))
        {
            if (frame.kind != vx::control::kContactList)
                continue;
            // A buddy is its address line ("sip:c001_AT_bench.test@...") and a name line.
            int count = 0;
            for (const QByteArray& line : frame.data.split('\n'))
                if (line.startsWith("sip:") && line.contains("_AT_bench.test@"))
                    ++count;
            return count;
        }
        return -1;
    }

private:
    QString mSocket;
    InstanceClient mClient;
    bool mAttachSent = false;
};

// The figures of one run.
struct Run
{
    std::optional<double> windowMs, listMs;
    double cpuPercent = 0;
    double wakeUps = 0;
    double rssMiB = 0, anonMiB = 0, fileMiB = 0;
};

} // namespace

int main(int argc, char** argv)
{
    int contacts = 200;
    int idleSeconds = 60;
    std::string program = VX_PROGRAM;
    std::vector<std::string> extraEnv;
    bool hidden = false;
    int runs = 1;
    int settleSeconds = 15;
    std::string smapsPath;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        if (a == "--contacts")
            contacts = std::atoi(argv[i + 1]);
        else if (a == "--idle-seconds")
            idleSeconds = std::atoi(argv[i + 1]);
        else if (a == "--program")
            program = argv[i + 1];
        else if (a == "--env")
            extraEnv.push_back(argv[i + 1]);
        else if (a == "--hidden")
            hidden = std::atoi(argv[i + 1]) != 0;
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--settle-seconds")
            settleSeconds = std::max(0, std::atoi(argv[i + 1]));
        else if (a == "--smaps")
            smapsPath = argv[i + 1];
        else
        {
            std::fprintf(stderr, "usage: bench_program [--contacts N] [--idle-seconds S] [--program PATH] "
                                 "[--env NAME=VALUE]... [--hidden 1] [--runs N] [--settle-seconds S] [--smaps PATH]\n");
            return 2;
        }
    }
    QCoreApplication app(argc, argv);

    // The services.
    vxpeer::StunTestServer stun;
    vxtest::FakeSipService::Options sipOptions;
    sipOptions.realm = "127.0.0.1";
    sipOptions.users = {{kAccount, kPassword}};
    vxtest::FakeSipService sip(sipOptions);
    vxtest::FakeAccountService service;
    service.addAccount(kAccount, kPassword, "Alice Bench");
    {
        auto account = service.account(kAccount);
        for (int g = 0; g < 10; ++g)
            account.categories.push_back("Group " + std::to_string(g + 1));
        for (int i = 0; i < contacts; ++i)
        {
            char id[32], name[32];
            std::snprintf(id, sizeof id, "c%03d@bench.test", i + 1);
            std::snprintf(name, sizeof name, "Contact %03d", i + 1);
            account.buddies[id] = vxtest::FakeAccountService::Buddy{name, VelBoth, account.categories[i % 10]};
        }
        service.setAccount(kAccount, account);
    }
    VelmarSoapResult context{};
    context.baseUrl = "http://127.0.0.1:9/web/";
    context.serviceProxy = "sip:127.0.0.1";
    context.outboundProxy = sip.uri();
    service.setContext(context);

    // The X server.
    vxpeer::Subprocess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
                            true);
    const auto displayLine = xvfb.waitForLine("", 20000);
    if (!displayLine)
    {
        std::fprintf(stderr, "bench_program: Xvfb did not start\n");
        return 1;
    }
    const std::string display = ":" + *displayLine;
    Display* x = XOpenDisplay(display.c_str());
    if (!x)
    {
        std::fprintf(stderr, "bench_program: cannot open display %s\n", display.c_str());
        return 1;
    }

    std::printf("program %s, %d contacts in 10 categories, display %s%s\n", program.c_str(), contacts,
                display.c_str(), hidden ? ", window put away" : "");
    for (const auto& e : extraEnv)
        std::printf("with %s\n", e.c_str());

    // One run: the program started on a fresh profile, timed to its list,
    // then left idle.
    int runNumber = 1;
    const auto runOnce = [&]() -> std::optional<Run> {
        Run result;
        // The profile: the settings a user would make to use these services. The
        // connection is direct: the automatic choice first asks the operator's
        // STUN server, which a loopback set-up has no use for.
        vxtest::TempDir home;
        writeFile(home.file("config/Kelbrin/Vemvox.ini"),
                  "[General]\nsoapDomain=" + service.url() + "\nStunServer=" + stun.hostPort() +
                      "\nConnectionType=-1\nsipListenPort=" + std::to_string(vxtest::freePort()) +
                      "\nshowTip=0\nloricaLastExecTime=" + std::to_string(std::time(nullptr)) + "\n");
        std::filesystem::create_directories(home.file("run"));
        std::filesystem::permissions(home.file("run"), std::filesystem::perms::owner_all);
        qputenv("XDG_RUNTIME_DIR", home.file("run").c_str());
        const QString socket = vx::platform::instanceSocketPath(QStringLiteral("Vemvox Instance"));

        std::vector<std::string> environment = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "HOME=" + home.path(),
                                                "XDG_CONFIG_HOME=" + home.file("config"),
                                                "XDG_DATA_HOME=" + home.file("data"),
                                                "XDG_STATE_HOME=" + home.file("state"),
                                                "XDG_CACHE_HOME=" + home.file("cache"),
                                                "XDG_RUNTIME_DIR=" + home.file("run"), "VEMVOX_AUDIO_DEVICE=null",
                                                "VEMVOX_PORTABLE=0"};
        for (const auto& e : extraEnv)
            environment.push_back(e);
        const auto start = Clock::now();
        vxpeer::Subprocess client({program, "-u", kAccount, "-p", kPassword}, environment, true);
        const pid_t pid = client.pid();

        std::optional<double> windowMs, attachMs, signedInMs, listMs;
        Control control(socket);
        bool signedIn = false;
        const auto giveUp = start + std::chrono::seconds(60);
        Clock::time_point lastListRequest;
        // One loop watches everything, so that each moment is seen when it comes:
        // the window, the control interface, the sign-in, the whole list.
        while (Clock::now() < giveUp && !(windowMs && listMs))
        {
            if (!windowMs && vxpeer::findWindowByTitle(x, "Vemvox"))
                windowMs = msSince(start, Clock::now());
            if (!attachMs)
            {
                if (control.attach(signedIn))
                    attachMs = msSince(start, Clock::now());
                else if (windowMs && msSince(start, Clock::now()) > *windowMs + 10000)
                    break; // a window without the control interface
            }
            if (attachMs && !signedInMs && (signedIn || control.waitSignedIn(5)))
                signedInMs = msSince(start, Clock::now());
            // The list is asked for at most every 20 ms, not to load the program.
            if (signedInMs && !listMs && Clock::now() - lastListRequest > std::chrono::milliseconds(20))
            {
                lastListRequest = Clock::now();
                if (control.contactCount() >= contacts)
                    listMs = msSince(start, Clock::now());
            }
            if (client.wait(0) != -1)
            {
                std::fprintf(stderr, "bench_program: the program ended early\n");
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }

        const auto show = [](const char* what, const std::optional<double>& ms) {
            if (ms)
                std::printf("  %-44s %8.0f ms\n", what, *ms);
            else
                std::printf("  %-44s %11s\n", what, "-");
        };
        std::printf("start-up (from the start of the process):\n");
        show("window shown", windowMs);
        show("control interface answers", attachMs);
        show("signed in", signedInMs);
        show("signed in with the whole contact list", listMs);
        if (!attachMs)
            std::printf("  (the window offers no control interface: timed to its showing only)\n");
        else if (!listMs)
            std::printf("  (the contact list was not complete within 60 s)\n");

        if (hidden)
        {
            if (const unsigned long window = vxpeer::findWindowByTitle(x, "Vemvox"))
            {
                XUnmapWindow(x, window);
                XFlush(x);
                std::printf("the window is unmapped (put away)\n");
            }
        }

        // Idle: after the start-up has settled (the welcome text rolls into the
        // status bar for about 6 s after the window shows).
        std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
        const long hz = sysconf(_SC_CLK_TCK);
        const long long ticks0 = cpuTicks(pid);
        const auto ns0 = cpuNanoseconds(pid);
        const auto switches0 = contextSwitches(pid);
        const auto idle0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const long long ticks1 = cpuTicks(pid);
        const auto ns1 = cpuNanoseconds(pid);
        const auto switches1 = contextSwitches(pid);
        const double seconds = msSince(idle0, Clock::now()) / 1000.0;
        const double cpuPercent = 100.0 * (static_cast<double>(ticks1 - ticks0) / hz) / seconds;
        std::printf("idle over %.0f s:\n", seconds);
        result.cpuPercent = !ns0.empty() && !ns1.empty()
                                ? 100.0 * static_cast<double>(cpuBetween(ns0, ns1)) / 1e9 / seconds
                                : cpuPercent;
        if (!ns0.empty() && !ns1.empty())
            std::printf("  %-44s %8.3f %% of one core (%.1f ms of CPU; clock ticks say %.3f %%)\n", "CPU",
                        100.0 * static_cast<double>(cpuBetween(ns0, ns1)) / 1e9 / seconds,
                        static_cast<double>(cpuBetween(ns0, ns1)) / 1e6, cpuPercent);
        else
            std::printf("  %-44s %8.3f %% of one core (%lld ticks of 1/%ld s)\n", "CPU", cpuPercent, ticks1 - ticks0,
                        hz);
        long long woke = 0;
        std::vector<std::pair<long long, std::string>> byThread;
        for (const auto& [tid, after] : switches1)
        {
            const auto before = switches0.find(tid);
            const long long delta = after.second - (before == switches0.end() ? 0 : before->second.second);
            woke += delta;
            byThread.emplace_back(delta, after.first + " (" + tid + ")");
        }
        std::sort(byThread.rbegin(), byThread.rend());
        std::printf("  %-44s %8.1f per second\n", "wake-ups (context switches, all threads)",
                    static_cast<double>(woke) / seconds);
        result.wakeUps = static_cast<double>(woke) / seconds;
        for (std::size_t i = 0; i < byThread.size() && i < 3 && byThread[i].first > 0; ++i)
            std::printf("    %-42s %8.1f per second\n", byThread[i].second.c_str(),
                        static_cast<double>(byThread[i].first) / seconds);
        std::printf("  %-44s %8.1f MiB\n", "resident memory (RSS)", statusKiB(pid, "VmRSS") / 1024.0);
        std::printf("  %-44s %8.1f MiB\n", "  of it anonymous (heap, stacks)", statusKiB(pid, "RssAnon") / 1024.0);
        std::printf("  %-44s %8.1f MiB\n", "  of it mapped files (libraries)", statusKiB(pid, "RssFile") / 1024.0);
        std::printf("  %-44s %8.1f MiB\n", "peak resident memory", statusKiB(pid, "VmHWM") / 1024.0);
        std::printf("  %-44s %8d\n", "threads", threadCount(pid));
        result.rssMiB = statusKiB(pid, "VmRSS") / 1024.0;
        result.anonMiB = statusKiB(pid, "RssAnon") / 1024.0;
        result.fileMiB = statusKiB(pid, "RssFile") / 1024.0;
        if (!smapsPath.empty())
        {
            const std::string to = smapsPath + (runNumber > 1 ? "." + std::to_string(runNumber) : std::string());
            std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
            std::ofstream(to) << in.rdbuf();
        }
        result.listMs = listMs;
        result.windowMs = windowMs;
        client.terminate();
        return result;

    };

    std::vector<Run> results;
    for (int r = 0; r < runs; ++r)
    {
        runNumber = r + 1;
        if (runs > 1)
            std::printf("run %d of %d\n", r + 1, runs);
        auto result = runOnce();
        if (!result)
            return 1;
        results.push_back(*result);
    }
    if (runs > 1)
    {
        std::printf("over %d runs (min / median / max):\n", runs);
        const auto summary = [&](const char* what, const char* format, auto field) {
            std::vector<double> values;
            for (const Run& r : results)
                if (auto v = field(r))
                    values.push_back(*v);
            if (values.empty())
                return;
            std::sort(values.begin(), values.end());
            const double median = values.size() % 2 ? values[values.size() / 2]
                                                     : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
            std::printf("  %-44s ", what);
            std::printf(format, values.front(), median, values.back());
            std::printf("\n");
        };
        summary("start to window shown", "%.0f / %.0f / %.0f ms",
                [](const Run& r) { return r.windowMs; });
        summary("start to signed-in list", "%.0f / %.0f / %.0f ms", [](const Run& r) { return r.listMs; });
        summary("idle CPU, % of one core", "%.4f / %.4f / %.4f %%",
                [](const Run& r) { return std::optional<double>(r.cpuPercent); });
        summary("wake-ups per second", "%.2f / %.2f / %.2f",
                [](const Run& r) { return std::optional<double>(r.wakeUps); });
        summary("resident memory (RSS)", "%.1f / %.1f / %.1f MiB",
                [](const Run& r) { return std::optional<double>(r.rssMiB); });
        summary("  anonymous", "%.1f / %.1f / %.1f MiB",
                [](const Run& r) { return std::optional<double>(r.anonMiB); });
        summary("  mapped files", "%.1f / %.1f / %.1f MiB",
                [](const Run& r) { return std::optional<double>(r.fileMiB); });
    }
    XCloseDisplay(x);
    return 0;
}
