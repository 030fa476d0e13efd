#pragma once

#include <functional>
#include <memory>

class IMainWindow;
class INeighbourServices;
class QLocaleUtil;

// What the program's entry is built from: the main window and the neighbouring
// services (the real ones, or stand-ins while they do not exist yet), and an
// optional step run once the window is up.
struct ProgramParts
{
    std::function<std::unique_ptr<IMainWindow>(QLocaleUtil& locale)> createMainWindow;
    std::function<std::unique_ptr<INeighbourServices>()> createNeighbours;
    std::function<void()> afterStart;
};

// The program's entry: command line, single instance and hand-over, crash
// restart, languages, the main window and the event loop. Returns the exit code.
int runVemvox(int argc, char** argv, const ProgramParts& parts);
