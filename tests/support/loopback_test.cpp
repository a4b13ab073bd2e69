// The loopback helpers that fixtures poll until a server listens.
#include "tests/support/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using testing_support::LoopbackAddress;

// What a plain connect from a port to the same port, nothing listening,
// reads back after sending text: the socket met itself.
std::string EchoOfASocketThatMetItself(const std::string& text) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  std::string echo;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) echo.assign(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return echo;
}

// The fault first: where a retried connect's source port is the port it
// connects to, the kernel connects the socket to itself and the request
// comes back as the answer. The helpers take that for nothing listening.
TEST(LoopbackConnect, ASocketThatMetItselfIsNoListener) {
  ASSERT_EQ(EchoOfASocketThatMetItself("request"), "request");

  // Each helper on a port of its own: the closed socket that met itself
  // holds its port for a while.
  const int port = testing_support::FreeLoopbackPort();
  EXPECT_EQ(testing_support::ConnectToLoopback(port, port), -1);
  const int other = testing_support::FreeLoopbackPort();
  EXPECT_FALSE(testing_support::AcceptsOnLoopback(other, other));
}

TEST(LoopbackConnect, ARefusingPortRefusesAndIsNoConnectsSourcePort) {
  const testing_support::RefusingLoopbackPort refusing;
  ASSERT_GT(refusing.port(), 0);
  EXPECT_EQ(testing_support::ConnectToLoopback(refusing.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Nobody else may bind it, as a connect that picked it as its source port
  // would have to.
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = LoopbackAddress(refusing.port());
  EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  close(other);
}

TEST(LoopbackConnect, AListenerIsReachedAndFoundAmongItsProcessesPorts) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  const int fd = testing_support::ConnectToLoopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(testing_support::ListeningPorts().count(port), 1U);
  EXPECT_EQ(testing_support::ListeningPorts(getppid()).count(port), 0U) << "not the parent's";
  close(listener);
  EXPECT_EQ(testing_support::ListeningPorts().count(port), 0U);
}

}  // namespace
