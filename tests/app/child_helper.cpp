// A small child program for the process tests:
//   exit N         exit with code N at once
//   version        print "1.0" and exit 0
//   ignore-term    ignore SIGTERM, print "ready", wait up to a minute
//   flood N        write N bytes to standard output, exit 0
//   sleep S        sleep S seconds
//   crash          abort
//   args ...       print each argument on a line
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit")
        return argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "version")
    {
        std::printf("1.0");
        return 0;
    }
    if (mode == "ignore-term")
    {
        std::signal(SIGTERM, SIG_IGN);
        std::printf("ready\n");
        std::fflush(stdout);
        for (int i = 0; i < 600; ++i)
            ::usleep(100000);
        return 0;
    }
    if (mode == "flood")
    {
        long left = argc > 2 ? std::atol(argv[2]) : 0;
        static char block[65536];
        std::memset(block, 'x', sizeof block);
        while (left > 0)
        {
            const long n = left < long(sizeof block) ? left : long(sizeof block);
            if (std::fwrite(block, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
                return 1;
            left -= n;
        }
        return 0;
    }
    if (mode == "sleep")
    {
        ::sleep(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1);
        return 0;
    }
    if (mode == "crash")
        std::abort();
    if (mode == "args")
    {
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        return 0;
    }
    return 2;
}
