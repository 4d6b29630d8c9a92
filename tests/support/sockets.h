#pragma once
// Test support: plain blocking loopback sockets for talking to the code under test.
#include <cstdint>
#include <string>

namespace vexlo::test {

// A TCP socket listening on 127.0.0.1 at a port the system picks (written to *port).
int ListenLoopback(uint16_t* port);
// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);
// A UDP socket bound to 127.0.0.1 (port written to *port when given), with a 10 s receive
// time-out.
int UdpLoopback(uint16_t* port = nullptr);

}  // namespace vexlo::test
