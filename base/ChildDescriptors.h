#pragma once

namespace vx {

// Marks every descriptor above the standard three close-on-exec. Meant for a
// child process between fork and exec (a QProcess's child modifier): the SIP
// stack opens sockets without the flag as it goes (connections, the
// resolver's), and no started program is to hold them. Async-signal-safe.
void keepDescriptorsFromChild();

} // namespace vx
