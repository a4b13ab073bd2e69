// The service as a process of its own (the foreground runner on a program
// directory of the test): what hostile IEC-104 masters send does not end it,
// and a value a Modbus master wrote before stays where it was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/perem.h"
#include "platform/process.h"
#include "tests/peers/hex.h"
#include "tests/service/iec_client.h"
#include "tests/support/libmodbus_master.h"
#include "tests/support/loopback.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using core::pkPlain;
using core::pkPolled;
using core::pmBoth;
using core::rfUInt16;
using core::stRegisters;
using core::TMBConnections;
using service_test::IecClient;

namespace {

using Frame = test_peers::Iec104Frame;

constexpr int kStation = 1;
constexpr auto kWait = std::chrono::seconds(60);  // a sanitizer build starts slowly
// Each look at a port is a new connection to the service: not too often.
constexpr auto kPollStep = std::chrono::milliseconds(100);
// Holding register 100: a plain variable a Modbus master writes.
constexpr int kMasterRegister = 100;
// A plain variable with its set-point object, as the demo's "Setpoint".
constexpr uint32_t kPlainIoa = 101;
constexpr uint32_t kPlainSetPoint = 7000;
// A polled variable: a set-point reaches it and its holding register.
constexpr uint32_t kPolledIoa = 102;
constexpr uint32_t kPolledSetPoint = 7001;

std::optional<uint16_t> ReadRegister(int port, int address) {
  return testing_support::ReadHoldingRegister(port, kStation, address);
}

bool WriteRegister(int port, int address, uint16_t value) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) return false;
  modbus_set_slave(ctx, kStation);
  bool written = false;
  if (modbus_connect(ctx) == 0) {
    written = modbus_write_register(ctx, address, value) == 1;
    modbus_close(ctx);
  }
  modbus_free(ctx);
  return written;
}

testing_support::VarDesc RegisterVar(const std::string& name, uint8_t kind, int address) {
  testing_support::VarDesc v = testing_support::NamedVar(name);
  v.cfg.Kind = kind;
  v.cfg.SlaveTable = stRegisters;
  v.cfg.SlaveAddress = address;
  v.cfg.RegFormat = rfUInt16;
  v.cfg.PublishMode = pmBoth;
  return v;
}

TMBConnections MeasuredValue(const std::string& name, uint32_t ioa, uint32_t set_point_ioa) {
  TMBConnections tit;
  tit.Name = name;
  tit.Address = static_cast<int32_t>(ioa);
  tit.TuAddress = static_cast<int32_t>(set_point_ioa);
  return tit;
}

// The foreground runner on a project with the IEC-104 station and the Modbus
// TCP slave on free loopback ports. The test ends the runner it started.
class ForegroundService : public ::testing::Test {
 protected:
  // files_limit: the runner starts with this soft and hard limit of open
  // files (0: the test's own).
  explicit ForegroundService(int files_limit = 0) : files_limit_(files_limit) { Start(); }
  ~ForegroundService() override { Stop(); }

  // The three ports listen, on sockets of the runner (the Modbus TCP slave
  // opens 2 s after the start). A port that another test took after it was
  // picked makes the start log that it is in use, or that it could not bind
  // it: the runner is started again on other ports.
  bool Listening() {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      bool in_use = false;
      const bool settled = testing_support::WaitUntil(
          [&] {
            const std::string log = Log();
            in_use = log.find(kPortInUse) != std::string::npos ||
                     log.find(kCouldNotBind) != std::string::npos;
            const std::set<int> ports = testing_support::ListeningPorts(pid_);
            return in_use || (ports.count(iec_port_) == 1 && ports.count(modbus_port_) == 1 &&
                              ports.count(hmi_port_) == 1);
          },
          kWait, kPollStep);
      if (!in_use) return settled;
      Stop();
      std::remove(dir_.File("log_service.txt").c_str());
      Start();
    }
    return false;
  }
  // The process started by the test has not ended.
  bool StillRunning() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::string Log() const { return dir_.Read("log_service.txt"); }

  testing_support::TempDir dir_;
  int iec_port_ = 0;
  int modbus_port_ = 0;
  int hmi_port_ = 0;
  pid_t pid_ = -1;

 private:
  static constexpr int kStartAttempts = 5;
  int files_limit_ = 0;
  // How the service's listeners say that their port is taken.
  static constexpr const char* kPortInUse = "Address already in use";
  static constexpr const char* kCouldNotBind = "Could not bind";

  void Start() {
    iec_port_ = testing_support::FreeLoopbackPort();
    modbus_port_ = testing_support::FreeLoopbackPort();
    hmi_port_ = testing_support::FreeLoopbackPort();
    testing_support::ProjectDesc project;
    project.vars = {RegisterVar("hr", pkPlain, kMasterRegister),
                    RegisterVar("sp", pkPlain, kPlainIoa),
                    RegisterVar("spp", pkPolled, kPolledIoa)};
    project.tit = {MeasuredValue("sp", kPlainIoa, kPlainSetPoint),
                   MeasuredValue("spp", kPolledIoa, kPolledSetPoint)};
    auto& set = project.settings;
    set.StationAddress = kStation;
    testing_support::SetIecStation(set, iec_port_);
    set.MBTcpOn1 = true;
    set.MBTcpPort1 = modbus_port_;
    set.WebServMainOn = true;
    set.WebServMainPort = hmi_port_;
    dir_.Write("main.gpr", testing_support::BuildProject(project).Text("\r\n"));
    if (files_limit_ == 0) {
      pid_ = platform::SpawnDetached(BROVANE_FOREGROUND, {dir_.path()});
    } else {
      // prlimit sets the limit and then runs the runner in its own process.
      const std::string limit = std::to_string(files_limit_);
      pid_ = platform::SpawnDetached(
          "/usr/bin/prlimit", {"--nofile=" + limit + ":" + limit, BROVANE_FOREGROUND, dir_.path()});
    }
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
};

// The mirror of the last command to the object, once it came.
std::optional<Frame> MirrorOf(IecClient& iec, uint32_t ioa) {
  std::optional<Frame> mirror;
  iec.WaitFor([&](const std::vector<Frame>& fs) {
    for (const Frame& f : fs)
      if (f.kind == Frame::Kind::I && f.type_id == 50 && !f.objects.empty() &&
          f.objects[0].ioa == ioa)
        mirror = f;
    return mirror.has_value();
  });
  return mirror;
}

// A set-point that is no number, or one the variable's register cannot
// take (the largest and the lowest finite singles), is refused with the
// negative bit and changes nothing.
// None of them ends the service: afterwards the same process answers, the
// register the Modbus master wrote still holds its value, and a last
// set-point goes through.
TEST_F(ForegroundService, NonFiniteAndOutOfRangeSetPointsLeaveTheServiceAndItsValues) {
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(Listening()) << Log();
  ASSERT_TRUE(WriteRegister(modbus_port_, kMasterRegister, 777));
  ASSERT_EQ(ReadRegister(modbus_port_, kMasterRegister), 777);

  IecClient iec(iec_port_);
  ASSERT_TRUE(iec.StartDt());
  ASSERT_TRUE(iec.SelectThenExecute(
      [&](bool select) { iec.master().SetPointFloat(kStation, kPolledSetPoint, 55.0F, select); },
      kPolledSetPoint));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return ReadRegister(modbus_port_, kPolledIoa) == 55; }, kWait, kPollStep));

  // Normalized and scaled set-points are not acted on: no answer, no change.
  iec.master().SendAsdu(test_peers::FromHex("30 01 06 00 01 00 58 1B 00 FF 7F 00"));
  iec.master().SendAsdu(test_peers::FromHex("31 01 06 00 01 00 59 1B 00 00 80 00"));

  struct Case {
    const char* name;
    uint32_t ioa;
    uint32_t bits;
    bool select;
    bool negative;
  };
  const Case cases[] = {
      {"quiet NaN to the plain variable", kPlainSetPoint, 0x7FC00000, false, true},
      {"quiet NaN", kPolledSetPoint, 0x7FC00000, false, true},
      {"signalling NaN", kPolledSetPoint, 0x7F800001, false, true},
      {"negative NaN", kPolledSetPoint, 0xFFC00000, false, true},
      {"+Inf", kPolledSetPoint, 0x7F800000, false, true},
      {"-Inf", kPolledSetPoint, 0xFF800000, false, true},
      {"NaN selected", kPolledSetPoint, 0x7FC00000, true, true},
      {"+Inf to the plain variable", kPlainSetPoint, 0x7F800000, false, true},
      // Beyond what the variable's register can take: it would leave the
      // variable without a value, so it is refused like the others.
      {"largest single", kPolledSetPoint, 0x7F7FFFFF, false, true},
      {"lowest single", kPolledSetPoint, 0xFF7FFFFF, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iec.Forget();
    iec.master().SendAsdu(test_peers::FloatSetPointBitsAsdu(kStation, c.ioa, c.bits, c.select, 6));
    const std::optional<Frame> mirror = MirrorOf(iec, c.ioa);
    ASSERT_TRUE(mirror.has_value());
    EXPECT_EQ(mirror->cause, IecClient::kCauseActivationCon);
    EXPECT_EQ(mirror->negative, c.negative);
  }

  ASSERT_TRUE(iec.SelectThenExecute(
      [&](bool select) { iec.master().SetPointFloat(kStation, kPolledSetPoint, 321.0F, select); },
      kPolledSetPoint));
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return ReadRegister(modbus_port_, kPolledIoa) == 321; }, kWait, kPollStep));
  EXPECT_TRUE(StillRunning()) << Log();
  EXPECT_EQ(ReadRegister(modbus_port_, kMasterRegister), 777);
  EXPECT_FALSE(iec.ClosedByPeer(0));
}

// STARTDT act and a frame with a bad length octet in one segment: the
// station, writing through its write buffer as the service runs it, sends
// the STARTDT con before it closes the connection; the next master is served.
TEST_F(ForegroundService, StartDtBeforeABadLengthIsAnsweredThenTheLinkCloses) {
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(Listening()) << Log();
  IecClient bad(iec_port_);
  bad.master().SendRaw(test_peers::FromHex("68 04 07 00 00 00 68 02 01 00"));
  EXPECT_TRUE(bad.WaitFor([](const std::vector<Frame>& fs) {
    for (const Frame& f : fs)
      if (f.kind == Frame::Kind::U && f.u_function == 0x08) return true;
    return false;
  }));
  EXPECT_TRUE(bad.ClosedByPeer(IecClient::kWaitMs));

  IecClient next(iec_port_);
  EXPECT_TRUE(next.StartDt());
  EXPECT_TRUE(StillRunning());
}

// The runner started with the soft limit of open files a system service
// gets (1024), here the hard limit too, so that the service cannot raise it:
// 1,100 idle connections held to the HMI leave the Modbus TCP slave and the
// IEC-104 station their descriptors, each answering within 2 s.
class FloodedService : public ForegroundService {
 protected:
  static constexpr int kServiceFilesLimit = 1024;
  FloodedService() : ForegroundService(kServiceFilesLimit) {}
};

TEST_F(FloodedService, IdleWebConnectionsLeaveTheProtocolPortsTheirDescriptors) {
  constexpr int kIdleConnections = 1100;
  constexpr auto kAnswerWithin = std::chrono::seconds(2);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(Listening()) << Log();
  // This process holds the other end of every connection.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_cur, static_cast<rlim_t>(kIdleConnections + 100)) << "too few files here";
  // libmodbus waits with select(), which takes no descriptor above 1023: a
  // few low ones are kept free for the masters' connections.
  std::vector<int> low;
  for (int i = 0; i < 8; ++i) low.push_back(open("/dev/null", O_RDONLY));
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = testing_support::ConnectToLoopback(hmi_port_);
    if (fd >= 0) idle.push_back(fd);
  }
  // The server has taken every connection off its listener's queue.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return testing_support::WaitingToBeAccepted(pid_, hmi_port_) == 0; }, kWait,
      kPollStep));
  for (const int fd : low) close(fd);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WriteRegister(modbus_port_, kMasterRegister, 4321));
  EXPECT_EQ(ReadRegister(modbus_port_, kMasterRegister), 4321);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kAnswerWithin);

  t0 = std::chrono::steady_clock::now();
  IecClient iec(iec_port_);
  EXPECT_TRUE(iec.StartDt());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kAnswerWithin);

  for (const int fd : idle) close(fd);
  EXPECT_TRUE(StillRunning()) << Log();
}

// CPU time a process has used (user and system), in seconds; -1 when it
// cannot be read.
double CpuSecondsOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[1024] = {};
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return -1;
  const char* name_end = std::strrchr(stat, ')');
  if (name_end == nullptr) return -1;
  // After the name: the state, fields 4 to 13, then utime and stime.
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (std::sscanf(name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2)
    return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether a GET on a new connection is answered within the time.
bool AnswersAGet(int port, std::chrono::milliseconds within) {
  const int fd = testing_support::ConnectToLoopback(port);
  if (fd < 0) return false;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + within;
  bool sent = send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
  while (sent && reply.size() < 12 && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    char buffer[64];
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply.starts_with("HTTP/1.1 ");
}

// The runner under a hard limit of 256 open files, far below what its web
// servers would take at their ceilings: their caps follow the limit, so 400
// silent connections to the HMI neither make the service spin nor take the
// Modbus TCP slave's descriptors, and once they are gone the HMI answers
// at once.
class ServiceAt256Files : public ForegroundService {
 protected:
  static constexpr int kServiceFilesLimit = 256;
  ServiceAt256Files() : ForegroundService(kServiceFilesLimit) {}
};

TEST_F(ServiceAt256Files, SilentWebConnectionsNeitherSpinNorStarveTheModbusPort) {
  constexpr int kSilent = 400;
  constexpr double kMostCpuS = 0.5;
  constexpr auto kCpuWindow = std::chrono::seconds(2);
  constexpr auto kAnswerWithin = std::chrono::seconds(2);
  constexpr auto kGetWithin = std::chrono::seconds(1);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(Listening()) << Log();
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return testing_support::AcceptsOnLoopback(hmi_port_); }, kWait, kPollStep));
  ASSERT_TRUE(WriteRegister(modbus_port_, kMasterRegister, 1234));
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    const int fd = testing_support::ConnectToLoopback(hmi_port_);
    if (fd >= 0) silent.push_back(fd);
  }
  // The server has taken every connection off its listener's queue.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return testing_support::WaitingToBeAccepted(pid_, hmi_port_) == 0; }, kWait,
      kPollStep));

  const double cpu_before = CpuSecondsOf(pid_);
  std::this_thread::sleep_for(kCpuWindow);
  const double cpu_after = CpuSecondsOf(pid_);
  ASSERT_GE(cpu_before, 0);
  EXPECT_LT(cpu_after - cpu_before, kMostCpuS);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadRegister(modbus_port_, kMasterRegister), 1234);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kAnswerWithin);

  for (const int fd : silent) close(fd);
  EXPECT_TRUE(AnswersAGet(hmi_port_, kGetWithin));
  EXPECT_TRUE(StillRunning()) << Log();
}

}  // namespace
