// vx-xwindow: waits for a program's window on the X server in DISPLAY, or saves
// a picture of it.
//   vx-xwindow wait TITLE [TIMEOUT_MS]   exits 0 once a viewable window with that
//                                        title exists (default 30000 ms), 1 if none came
//   vx-xwindow shot TITLE FILE.png       saves what the screen shows of that window
//   vx-xwindow list TITLE                prints "X Y WIDTH HEIGHT" of every viewable
//                                        window with that title, one a line
//   vx-xwindow screen FILE.png           saves the whole screen
#include "tests/peers/xwindow/XWindows.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 3 || (std::string(argv[1]) == "shot" && argc != 4))
    {
        std::fprintf(stderr, "usage: vx-xwindow wait TITLE [TIMEOUT_MS] | vx-xwindow shot TITLE FILE.png\n"
                             "       vx-xwindow list TITLE | vx-xwindow screen FILE.png\n"
                             "       vx-xwindow paint RRGGBB | vx-xwindow count RRGGBB\n");
        return 2;
    }
    const std::string command = argv[1], title = argv[2];
    Display* display = XOpenDisplay(nullptr);
    if (!display)
    {
        std::fprintf(stderr, "vx-xwindow: cannot open the display\n");
        return 2;
    }
    int code = 2;
    if (command == "wait")
    {
        const int timeoutMs = argc > 3 ? std::atoi(argv[3]) : 30000;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        code = 1;
        while (std::chrono::steady_clock::now() < end)
        {
            if (vxpeer::findWindowByTitle(display, title))
            {
                code = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    else if (command == "shot")
    {
        const unsigned long window = vxpeer::findWindowByTitle(display, title);
        const QImage image = window ? vxpeer::grabWindow(display, window) : QImage();
        if (image.isNull())
            std::fprintf(stderr, "vx-xwindow: no window \"%s\" to picture\n", title.c_str());
        else if (!image.save(QString::fromLocal8Bit(argv[3]), "PNG"))
            std::fprintf(stderr, "vx-xwindow: cannot write %s\n", argv[3]);
        else
            code = 0;
    }
    else if (command == "list")
    {
        for (unsigned long window : vxpeer::findWindowsByTitle(display, title))
        {
            const vxpeer::WindowPlace p = vxpeer::placeOf(display, window);
            std::printf("%d %d %d %d\n", p.x, p.y, p.width, p.height);
        }
        code = 0;
    }
    else if (command == "screen")
    {
        // The second argument is the file here.
        const QImage image = vxpeer::grabWindow(display, DefaultRootWindow(display));
        if (!image.isNull() && image.save(QString::fromLocal8Bit(argv[2]), "PNG"))
            code = 0;
        else
            std::fprintf(stderr, "vx-xwindow: cannot picture the screen into %s\n", argv[2]);
    }
    else if (command == "paint")
    {
        // The desktop's background in one colour (what is not covered by
        // windows shows it), e.g. to tell this screen's pixels elsewhere.
        const unsigned long pixel = std::strtoul(title.c_str(), nullptr, 16);
        XSetWindowBackground(display, DefaultRootWindow(display), pixel);
        XClearWindow(display, DefaultRootWindow(display));
        XSync(display, False);
        code = 0;
    }
    else if (command == "count")
    {
        // How many pixels of the screen have exactly that colour.
        const QRgb want = 0xff000000u | static_cast<QRgb>(std::strtoul(title.c_str(), nullptr, 16));
        const QImage image = vxpeer::grabWindow(display, DefaultRootWindow(display));
        if (!image.isNull())
        {
            long count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += (image.pixel(x, y) | 0xff000000u) == want;
            std::printf("%ld\n", count);
            code = 0;
        }
    }
    XCloseDisplay(display);
    return code;
}
