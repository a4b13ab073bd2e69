#pragma once

namespace testing_support {

// A TCP port on 127.0.0.1 that the kernel had free a moment ago, for a server
// that must be told its port before it binds.
int FreeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port.
bool AcceptsOnLoopback(int port);
// A socket connected to 127.0.0.1:port, or -1.
int ConnectToLoopback(int port);

}  // namespace testing_support
