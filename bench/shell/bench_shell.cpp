// Costs of the shell services: what misbehaving peers of the instance socket
// can make the program hold, decoding the built-in sounds, and what the first
// web page costs (the reason the web view is made only when needed).
// Runs on the offscreen platform; no display needed.
#include "platform/desktop/InstanceChannel.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/browser/WebViewModule.h"
#include "velmar/Vemvox-QT/sound/SoundDecoder.h"
#include "velmar/Vemvox-QT/sound/SoundResources.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Resident memory of a process in MiB.
double rssMiB(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// This process and every process it started, in MiB.
double treeRssMiB()
{
    std::vector<pid_t> tree{::getpid()};
    bool grew = true;
    while (grew)
    {
        grew = false;
        DIR* proc = ::opendir("/proc");
        while (dirent* entry = proc ? ::readdir(proc) : nullptr)
        {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0 || std::find(tree.begin(), tree.end(), pid) != tree.end())
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int parent = 0;
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent);
            if (std::find(tree.begin(), tree.end(), parent) != tree.end())
            {
                tree.push_back(pid);
                grew = true;
            }
        }
        if (proc)
            ::closedir(proc);
    }
    double total = 0;
    for (pid_t pid : tree)
        total += rssMiB(pid);
    return total;
}

int connectNonBlocking(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 1000 peers each send all but the end of a 60000-byte frame, as fast as the
// listener takes them. Before the limits the program grew by about 90 MB.
void BM_InstanceSocketHalfSentFrames(benchmark::State& state)
{
    for (auto _ : state)
    {
        QTemporaryDir dir;
        vx::platform::InstanceServer server(dir.filePath(QStringLiteral("instance")));
        server.listen();
        QByteArray frame = vx::platform::encodeFrame({1, QByteArray(60000, 'x')});
        frame.chop(100);
        const double before = rssMiB(::getpid());
        double peak = before;
        int maxHeld = 0;
        std::vector<int> peers;
        while (peers.size() < 1000)
        {
            const int fd = connectNonBlocking(server.path());
            if (fd < 0)
            {
                QCoreApplication::processEvents(); // the backlog is full: let the listener take some
                continue;
            }
            (void)!::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
            peers.push_back(fd);
            if (peers.size() % 20 == 0)
            {
                QCoreApplication::processEvents();
                maxHeld = std::max(maxHeld, server.connectionCount());
                peak = std::max(peak, rssMiB(::getpid()));
            }
        }
        for (int i = 0; i < 50; ++i)
        {
            QCoreApplication::processEvents();
            maxHeld = std::max(maxHeld, server.connectionCount());
        }
        peak = std::max(peak, rssMiB(::getpid()));
        for (int fd : peers)
            ::close(fd);
        state.counters["rss_growth_MiB"] = peak - before;
        state.counters["connections_held_max"] = maxHeld;
    }
}
BENCHMARK(BM_InstanceSocketHalfSentFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// Decoding the ring tone (Microsoft ADPCM, 4 s) to 16-bit samples.
void BM_DecodeRingTone(benchmark::State& state)
{
    const QByteArray bytes = vx::sound::soundResource(vx::sound::kDefaultRingTone);
    std::vector<std::int16_t> buffer(4096);
    double seconds = 0;
    for (auto _ : state)
    {
        auto stream = vx::sound::PcmStream::open(bytes);
        long frames = 0;
        for (int n; (n = stream->read(buffer.data(), 4096)) > 0;)
            frames += n;
        seconds = double(frames) / stream->rate();
        benchmark::DoNotOptimize(frames);
    }
    state.counters["sound_seconds_per_s"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRingTone)->Unit(benchmark::kMicrosecond);

// The program's HTML in the browser, then its first web page: memory of the
// program with every process it started.
void BM_FirstWebPage(benchmark::State& state)
{
    for (auto _ : state)
    {
        const double start = treeRssMiB();
        QWebBrowser browser(true, QString());
        browser.resize(640, 480);
        browser.show();
        browser.setHtml(QStringLiteral("<p>alice: hello</p>"));
        QCoreApplication::processEvents();
        const double local = treeRssMiB();
        bool done = false;
        QObject::connect(&browser, &QWebBrowser::signalNavigateComplete, [&] { done = true; });
        QObject::connect(&browser, qOverload<>(&QWebBrowser::signalNavigateError), [&] { done = true; });
        // A page needs no server: the view is made and loads an empty page.
        browser.navigate(QStringLiteral("http://127.0.0.1:9/"));
        (void)QTest::qWaitFor([&] { return done; }, 60000);
        const double web = treeRssMiB();
        state.counters["html_view_MiB"] = local - start;
        state.counters["first_web_page_MiB"] = web - local;
    }
}
BENCHMARK(BM_FirstWebPage)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The web view module as built, beside the program.
    setWebViewModuleFoldersForTesting({QStringLiteral(VX_WEBVIEW_MODULE_DIR)});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
