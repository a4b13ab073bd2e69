/*
 * Holds one descriptor on /dev/null in reserve for the whole process, in a Spare that is never
 * destroyed and whose mutex guards every use. When accepts fail for want of descriptors, a
 * listener closes the spare, accepts the waiting peer into the freed place, closes it and reopens
 * the spare; if that fails it waits on wake_fd instead.
 */
#include "platform/spare_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {

namespace {

struct Spare {
  std::mutex mutex;
  int fd = -1;
};

// Immortal: every listener's thread may reach it, detached ones until the
// process ends.
Spare& TheSpare() {
  static Spare& spare = *new Spare;
  return spare;
}

int OpenSpare() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The spare's lock held.
bool AcceptAndClose(Spare& spare, int listen_fd) {
  if (spare.fd < 0) spare.fd = OpenSpare();
  if (spare.fd < 0) return false;
  close(spare.fd);
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  spare.fd = OpenSpare();
  return fd >= 0;
}

}  // namespace

void KeepSpareDescriptor() {
  Spare& spare = TheSpare();
  std::lock_guard lock(spare.mutex);
  if (spare.fd < 0) spare.fd = OpenSpare();
}

bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void TurnAwayPeer(int listen_fd, int wake_fd) {
  {
    Spare& spare = TheSpare();
    std::lock_guard lock(spare.mutex);
    if (AcceptAndClose(spare, listen_fd)) return;
  }
  pollfd p{wake_fd, POLLIN, 0};
  poll(&p, 1, kAcceptBackOffMs);
}

}  // namespace platform
