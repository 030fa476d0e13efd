// The scale a picture test program draws at: "--scale=<factor>" on its command
// line (its 200 % ctest entries pass "--scale=2" to the same program), else the
// program's default. The argument is taken out of argv so that neither the
// application nor the tests see it; a factor that is not a number from 1 to 4
// is refused with a message rather than drawn at some other size.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vxtest {

inline std::string takeTestScale(int& argc, char** argv, const char* fallback)
{
    std::string scale = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--scale=", 8) != 0)
        {
            argv[out++] = argv[i];
            continue;
        }
        const char* value = argv[i] + 8;
        char* end = nullptr;
        const double factor = std::strtod(value, &end);
        if (end == value || *end != '\0' || !(factor >= 1.0 && factor <= 4.0))
        {
            std::fprintf(stderr, "ignoring %s: the scale is a number from 1 to 4\n", argv[i]);
            continue;
        }
        scale = value;
    }
    argc = out;
    argv[argc] = nullptr;
    return scale;
}

} // namespace vxtest
