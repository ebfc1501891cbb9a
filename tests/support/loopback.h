#pragma once

#include <QtGlobal>

namespace wanlog::test {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had. Nothing listens on it, so
// it also serves as a port that refuses connections.
quint16 pickFreePort();

// True when something accepts a TCP connection on 127.0.0.1 at this port: a server started by a test is up.
bool acceptsConnections(quint16 port);

} // namespace wanlog::test
