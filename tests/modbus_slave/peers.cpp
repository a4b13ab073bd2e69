/*
 * Runs a thread that polls both descriptors every 20 ms and writes whatever one side delivers to
 * the other. It ends when the destructor sets stop_, or at once if a read returns zero or fails,
 * or a write takes fewer bytes than were read.
 */
#include "tests/modbus_slave/peers.h"

#include <poll.h>
#include <unistd.h>

namespace slave_test {

Bridge::Bridge(int a, int b) {
  thread_ = std::thread([this, a, b] {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[512];
    while (!stop_) {
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  });
}

Bridge::~Bridge() {
  stop_ = true;
  thread_.join();
}

}  // namespace slave_test
