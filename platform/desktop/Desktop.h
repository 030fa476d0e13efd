#pragma once

#include <functional>

class QUrl;
class QWidget;

namespace vx::platform {

// Milliseconds since the user last touched keyboard or mouse, or -1 when the
// desktop cannot tell (no X display, no screen-saver extension, Wayland).
int idleMilliseconds();
// Replaces the idle source until reset with nullptr (tests).
void setIdleSourceForTesting(std::function<int()> source);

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
