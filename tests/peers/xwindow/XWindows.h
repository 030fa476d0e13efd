#pragma once

// Finding and picturing a program's window on an X server from outside the
// program (the screenshot script and the program benchmark run the real program
// under Xvfb and need to know when its window is up).

#include <QImage>

#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vxpeer {

// A viewable window whose title (_NET_WM_NAME or WM_NAME) is `title`, searched
// through the whole window tree (a window manager may have reparented it); 0
// when there is none.
unsigned long findWindowByTitle(Display* display, const std::string& title);

// Every viewable window with that title, topmost first.
std::vector<unsigned long> findWindowsByTitle(Display* display, const std::string& title);

// Where a window lies on the screen: x, y, width, height.
struct WindowPlace
{
    int x = 0, y = 0, width = 0, height = 0;
};
WindowPlace placeOf(Display* display, unsigned long window);

// What the screen shows of that window (its own area, without decorations);
// null on failure.
QImage grabWindow(Display* display, unsigned long window);

} // namespace vxpeer
