#pragma once

#include <functional>

class QUrl;
class QWidget;

namespace vx::platform {

// Milliseconds since the user last touched keyboard or mouse, or -1 when the
// desktop cannot tell. X11's screen-saver extension answers first; without an
// X display the session's idle monitor on D-Bus (GNOME's
// org.gnome.Mutter.IdleMonitor, else org.freedesktop.ScreenSaver).
int idleMilliseconds();
// Replaces the idle source until reset with nullptr (tests).
void setIdleSourceForTesting(std::function<int()> source);

// Whether the window in front is another program's full-screen window on the
// same screen as `own` (EWMH: the root's _NET_ACTIVE_WINDOW carries
// _NET_WM_STATE_FULLSCREEN). False without an X display or a window manager
// that says so.
bool fullScreenProgramInFront(const QWidget* own);
// Replaces the full-screen check until reset with nullptr (tests).
void setFullScreenSourceForTesting(std::function<bool(const QWidget*)> source);

// Hands a URL (http, https, mailto, file ...) to the desktop's default handler.
// The caller decides which schemes it allows; this layer opens what it is given.
bool openUrl(const QUrl& url);
// Replaces the opener until reset with nullptr (tests never start a browser).
void setUrlOpenerForTesting(std::function<bool(const QUrl&)> opener);

// Asks the window manager to draw attention to the window (urgency hint) for
// `timeoutMs` (0: until the window is activated). Returns whether the window was
// active before the call.
bool flashWindow(QWidget* window, int timeoutMs);

// The desktop mode flag the main window reads: 1 when top-level windows can be
// translucent and layered (every desktop this program supports), 0 otherwise.
int osVersionFlag();

} // namespace vx::platform
