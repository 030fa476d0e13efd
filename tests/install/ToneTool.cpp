// vx-tone: the demo test's ears and mouth, for clients on the file sound device.
//   vx-tone write FILE FREQUENCY SECONDS        a WAV of one tone, for a microphone
//   vx-tone wait FILE FREQUENCY BLOCKS SECONDS  waits until a speaker's WAV holds
//                                               BLOCKS 20 ms blocks of the tone
//   vx-tone count FILE FREQUENCY                prints how many blocks it holds now
// Exit codes: 0 done, 1 the tone was not heard in time, 2 usage.
#include "tests/voiceengine/AudioTestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "write" && argc == 5)
    {
        vxtest::writeWav(argv[2], {{std::atof(argv[3]), std::atoi(argv[4]) * 1000}});
        return 0;
    }
    if (verb == "wait" && argc == 6)
        return vxtest::waitForTone(argv[2], std::atof(argv[3]), std::atoi(argv[4]), 0.6, std::atof(argv[5])) ? 0 : 1;
    if (verb == "count" && argc == 4)
    {
        std::printf("%d\n", vxtest::toneBlocks(vxtest::readGrowingWav(argv[2]), std::atof(argv[3])));
        return 0;
    }
    std::fprintf(stderr, "usage: vx-tone write FILE FREQUENCY SECONDS\n"
                         "       vx-tone wait FILE FREQUENCY BLOCKS SECONDS\n"
                         "       vx-tone count FILE FREQUENCY\n");
    return 2;
}
