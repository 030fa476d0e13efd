/*
 * Walks an X server's window tree down from the root to find viewable windows by exact title, then
 * reports where a window lies or copies its pixels off the root window. The two public finders
 * wrap their recursive walks in an error handler that ignores errors, and put the caller's handler
 * back afterwards. That handler is shared by the whole process, so an X error on another thread
 * during a search is ignored too. The place and picture functions leave the installed handler as
 * it is.
 */
#include "tests/peers/xwindow/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace vxpeer {

namespace {

// Reads the UTF-8 title first and falls back to the older WM_NAME; the result is empty when
// neither gives any text.
std::string titleOf(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 counts 32-bit units, so at most 4096 bytes of a title are read.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data)
    {
        // A property of another type is reported with its real type and without its contents, yet
        // a buffer may still come back, so the XFree stands outside this test.
        if (type == utf8 && format == 8)
            title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    if (title.empty())
    {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name)
        {
            title = name;
            XFree(name);
        }
    }
    return title;
}

// Depth first, testing a window before its children, so an outer window wins over an inner one of
// the same title. A window that does not match, even an unviewable one, still has its children
// searched.
Window search(Display* display, Window window, const std::string& title)
{
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        titleOf(display, window) == title)
        return window;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    // Topmost first.
    for (unsigned int i = count; i-- > 0 && !found;)
        found = search(display, children[i], title);
    if (children)
        XFree(children);
    return found;
}

// Does not descend into a match, so a window and its same-titled child give one entry. XQueryTree
// lists children from bottom to top, hence the downward count.
void searchAll(Display* display, Window window, const std::string& title, std::vector<unsigned long>& out)
{
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        titleOf(display, window) == title)
    {
        out.push_back(window);
        return;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    for (unsigned int i = count; i-- > 0;)
        searchAll(display, children[i], title, out);
    if (children)
        XFree(children);
}

int ignoreErrors(Display*, XErrorEvent*)
{
    // A window may go away while the tree is walked.
    return 0;
}

} // namespace

unsigned long findWindowByTitle(Display* display, const std::string& title)
{
    auto previous = XSetErrorHandler(ignoreErrors);
    const Window found = search(display, DefaultRootWindow(display), title);
    // Errors arrive asynchronously; the sync draws out those still pending while the ignoring
    // handler is in place.
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

std::vector<unsigned long> findWindowsByTitle(Display* display, const std::string& title)
{
    auto previous = XSetErrorHandler(ignoreErrors);
    std::vector<unsigned long> found;
    searchAll(display, DefaultRootWindow(display), title, found);
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

WindowPlace placeOf(Display* display, unsigned long window)
{
    WindowPlace place;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return place;
    Window child = 0;
    // The attributes give a position relative to the parent, so the window's own origin is
    // translated to root coordinates instead.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &place.x, &place.y, &child);
    place.width = attributes.width;
    place.height = attributes.height;
    return place;
}

QImage grabWindow(Display* display, unsigned long window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return QImage();
    const Window root = DefaultRootWindow(display);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    XWindowAttributes rootAttributes;
    XGetWindowAttributes(display, root, &rootAttributes);
    // Only what lies on the screen.
    const int left = std::max(0, x), top = std::max(0, y);
    // Example: a window at x = -20, 100 wide, on an 800 wide screen gives left 0 and right
    // min(800, 80) = 80, so the picture is 80 wide.
    const int right = std::min(rootAttributes.width, x + attributes.width);
    const int bottom = std::min(rootAttributes.height, y + attributes.height);
    if (right <= left || bottom <= top)
        return QImage();
    XImage* ximage = XGetImage(display, root, left, top, static_cast<unsigned>(right - left),
                               static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (!ximage)
        return QImage();
    QImage image(right - left, bottom - top, QImage::Format_RGB32);
    for (int row = 0; row < image.height(); ++row)
    {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int column = 0; column < image.width(); ++column)
        {
            const unsigned long pixel = XGetPixel(ximage, column, row);
            // The shifts expect eight bits a channel with red on top: 0x336699 gives 0x33, 0x66
            // and 0x99.
            line[column] = qRgb(static_cast<int>((pixel & ximage->red_mask) >> 16),
                                static_cast<int>((pixel & ximage->green_mask) >> 8),
                                static_cast<int>(pixel & ximage->blue_mask));
        }
    }
    XDestroyImage(ximage);
    return image;
}

} // namespace vxpeer
