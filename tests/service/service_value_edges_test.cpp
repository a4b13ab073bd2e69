// Values at the edges on the whole service: what the HMI, OPC UA and the
// device send that a register or a formula cannot take.
#include "tests/service/service_e2e_fixture.h"

namespace service_test {

namespace {

using core::rfFloat32;
using core::rfInt16;

constexpr int kDtInt16 = 1;
constexpr int kDtFloat32 = 5;
constexpr int kHmiUserCount = 1;
// Wire addresses of the device's registers (register n is wire n - 1).
constexpr int kWireDivisor = 0, kWireA = 12, kWireB = 19, kWireF = 20, kWireBig = 22;
constexpr int kWireSetPoint = 30, kWireFloatSetPoint = 32;
// Slave registers, and with the station address the IEC-104 points.
constexpr int kInvRegister = 40, kARegister = 41, kBigRegister = 46;
// A variable only IEC-104 set-points write, with an Int16 slave register,
// and its set-point object.
constexpr int kSetPointRegister = 47;
constexpr uint32_t kSetPointObject = 7047;

// Values at the edges on a whole service: a device whose registers feed
// polled variables (one through a formula that can fail, one float bound to
// an Int16 slave register) and take the set-points of two write variables,
// with the HMI, the Modbus TCP slave and the IEC-104 station on.
class ServiceValueEdges : public ServiceEndToEnd {
 protected:
  static testing_support::CfgTag Tag(const std::string& name, int reg, int type = kDtInt16) {
    testing_support::CfgTag t;
    t.name = name;
    t.reg_addr = reg;
    t.data_type = type;
    return t;
  }

  // "spi": polled from no device, so only what is written changes it.
  static testing_support::VarDesc SetPointVariable() {
    testing_support::VarDesc v = testing_support::NamedVar("spi");
    v.cfg.Kind = pkPolled;
    v.cfg.SlaveTable = stRegisters;
    v.cfg.SlaveAddress = kSetPointRegister;
    v.cfg.RegFormat = rfInt16;
    v.cfg.PublishMode = pmBoth;
    return v;
  }

  // ua_port: the OPC UA server's, 0 for none.
  void WriteEdgesProject(int ua_port = 0) {
    testing_support::CfgGroup registers;
    registers.start_reg = 1;
    registers.reg_count = 40;
    registers.tags = {Tag("PI", kWireDivisor + 1),
                      Tag("A", kWireA + 1),
                      Tag("B", kWireB + 1),
                      Tag("F", kWireF + 1, kDtFloat32),
                      Tag("BIG", kWireBig + 1, kDtFloat32),
                      Tag("SP", kWireSetPoint + 1),
                      Tag("FSP", kWireFloatSetPoint + 1, kDtFloat32)};
    WriteDeviceFile({registers});

    testing_support::ProjectDesc project;
    testing_support::VarDesc inv = Polled("inv", "PI", kInvRegister, core::rfUInt16);
    inv.cfg.Key = "100/x";  // the key and the formula are one value of the file
    testing_support::VarDesc sp = testing_support::NamedVar("MW_I");
    sp.cfg.Kind = pkModbusWrite;
    sp.cfg.Source = "Dev";
    sp.cfg.Item = "SP";
    testing_support::VarDesc fsp = sp;
    fsp.cfg.Name = "MW_F";
    fsp.cfg.Item = "FSP";
    project.vars = {inv,
                    Polled("a", "A", kARegister, core::rfUInt16),
                    Polled("b", "B", kARegister + 1, core::rfUInt16),
                    Polled("f", "F", kARegister + 2, rfFloat32),
                    Polled("big", "BIG", kBigRegister, rfInt16),
                    sp,
                    fsp,
                    SetPointVariable()};
    for (const auto& [name, address] : {std::pair<std::string, int>{"inv", kInvRegister},
                                        {"a", kARegister},
                                        {"big", kBigRegister}}) {
      TMBConnections tit;
      tit.Name = name;
      tit.Address = address;
      project.tit.push_back(tit);
    }
    TMBConnections set_point;
    set_point.Name = "spi";
    set_point.Address = kSetPointRegister;
    set_point.TuAddress = kSetPointObject;
    project.tit.push_back(set_point);
    core::TUsers_prof op;
    op.Name = "op";
    op.Password = "pw";
    op.CanControl = true;
    project.users = {op};
    static_assert(kHmiUserCount == 1);
    auto& set = project.settings;
    set.StationAddress = kStationAddress;
    testing_support::SetIecStation(set, 0);
    set.WebServMainOn = true;
    set.WebServMainPort = 0;
    set.MBTcpOn1 = true;
    set.MBTcpPort1 = 0;
    set.OpcUaServerEnabled = ua_port != 0;
    set.OpcUaServerWritable = true;
    set.OpcUaServerPort = ua_port;
    program_.dir().Write("main.gpr", testing_support::BuildProject(project).Text("\r\n"));
  }

  // Starts the service with its OPC UA server on a port picked free, once
  // the server listens on it; a port another process took meanwhile (as
  // tests/support/loopback.h warns) starts it again on another. The port,
  // or 0 when every attempt met a taken one.
  int RunWithUaServer() {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const int port = testing_support::FreeLoopbackPort();
      WriteEdgesProject(port);
      RestartRequest = false;
      Run();
      bool ours = false;
      WaitFor([&] {
        const bool accepts = testing_support::AcceptsOnLoopback(port);
        ours = testing_support::ListeningPorts().count(port) == 1;
        return ours || accepts;
      });
      if (ours) return port;
      RestartRequest = true;
      service_.join();
    }
    return 0;
  }

  static std::string ValueOf(const std::string& name) {
    return Perem[FindPeremIndex(name)].Value.Get();
  }

  // The last measured value a control centre received for a point: its
  // quality descriptor and value.
  static std::optional<std::pair<int, double>> LastMeasured(const std::vector<Iec104Frame>& fs,
                                                            uint32_t ioa) {
    constexpr int kFloatWithTime = 36, kFloat = 13;
    std::optional<std::pair<int, double>> last;
    for (const Iec104Frame& f : fs) {
      if (f.kind != Iec104Frame::Kind::I || (f.type_id != kFloatWithTime && f.type_id != kFloat))
        continue;
      for (const auto& o : f.objects) {
        if (o.ioa != ioa || o.element.size() < 5) continue;
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= uint32_t{o.element[static_cast<size_t>(i)]} << (8 * i);
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        last = std::pair<int, double>{o.element[4], value};
      }
    }
    return last;
  }

  // Waits until the control centre has received this quality and value last.
  bool IecShows(uint32_t ioa, int quality, double value) {
    return iec_->WaitFor([&](const std::vector<Iec104Frame>& fs) {
      return LastMeasured(fs, ioa) == std::pair<int, double>{quality, value};
    });
  }

  static int Post(const std::string& body) {
    httplib::Client client("127.0.0.1", web::WebServMainListenPort());
    client.set_read_timeout(30, 0);
    client.set_basic_auth("op", "pw");
    const auto reply = client.Post("/control.php", body, "text/plain");
    return reply ? reply->status : -1;
  }

  std::optional<IecClient> iec_;

  void SetFloat(int wire, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    device_.SetHoldingRegister(wire, static_cast<uint16_t>(bits & 0xFFFF));  // low word first
    device_.SetHoldingRegister(wire + 1, static_cast<uint16_t>(bits >> 16));
  }

  int LogCount(const std::string& text) const {
    const std::string log = program_.dir().Read("log_service.txt");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// Mended: a text that is no number went to the device as 0; numbers beyond
// what the register holds (or than a single holds) went out as infinity or
// were cut. What the device received is all that was meant for it.
TEST_F(ServiceValueEdges, HmiPostsReachTheDeviceOnlyAsNumbersItsRegistersHold) {
  WriteEdgesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return web::WebServMainListenPort() > 0; }));
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  const struct {
    const char* text;
    const char* int16;  // the write the Int16 tag's device gets, "" for none
    const char* float32;
  } cases[] = {
      {"nan", "", ""},
      {"-nan", "", ""},
      {"inf", "", ""},
      {"-inf", "", ""},
      {"1e999", "", ""},
      {"abc", "", ""},
      {"", "", ""},
      {" 7", "", ""},
      {"1,5", "", ""},
      {"70000", "", "[47104, 18312]"},
      {"3.4028234e38", "", "[65535, 32639]"},
      {"-3.40282346638529E38", "", "[65535, 65407]"},
      {"1.7976931348623157e308", "", ""},
      {"-1.7976931348623157e308", "", ""},
      {"4.9e-324", "[0]", "[0, 0]"},
      {"-2", "[65534]", "[0, 49152]"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Post(std::string("MW_I&") + c.text), 200);
    if (*c.int16 != '\0')
      expected.push_back("fc 16, address " + std::to_string(kWireSetPoint) + ", values " + c.int16);
    EXPECT_EQ(Post(std::string("MW_F&") + c.text), 200);
    if (*c.float32 != '\0')
      expected.push_back("fc 16, address " + std::to_string(kWireFloatSetPoint) + ", values " +
                         c.float32);
  }
  // The writes go out in order: once the last one is there, every one is.
  ASSERT_EQ(Post("MW_I&5"), 200);
  expected.push_back("fc 16, address " + std::to_string(kWireSetPoint) + ", values [5]");
  ASSERT_TRUE(WaitFor([&] { return device_.Writes().size() >= expected.size(); }));
  EXPECT_EQ(device_.Writes(), expected);
  // One line a minute per variable for the texts that are no number.
  EXPECT_EQ(LogCount("Значение отвергнуто: MW_I "_w), 1);
  EXPECT_EQ(LogCount("Значение отвергнуто: MW_F "_w), 1);
}

// The findings of node-opcua's steps (tests/opcua/node/client.js) against the
// server on that port: one line of JSON per step.
std::vector<std::string> RunUaClient(int port, const std::string& steps) {
  constexpr int kClientTimeoutS = 60;
  return testing_support::NodeUaFindings(testing_support::RunNodeUaClient(
      BROVANE_NODE, BROVANE_NODE_DIR, "opc.tcp://127.0.0.1:" + std::to_string(port), steps,
      kClientTimeoutS));
}

// Mended: an OPC UA write the service did not apply was answered Good: a
// set-point beyond the range of the device register's type (never sent), a
// number the variable's Int16 slave register cannot hold (the variable goes
// "??"). The writes it applies are Good and reach the device.
TEST_F(ServiceValueEdges, OpcUaWritesTheServiceDoesNotApplyAreAnsweredBad) {
  testing_support::NeedNodeOpcua(BROVANE_NODE_DIR, BROVANE_REQUIRE_NODE);
  if (IsSkipped() || HasFatalFailure()) return;
  core::UaLibDir = BROVANE_UA_LIB_DIR;
  const int ua_port = RunWithUaServer();
  ASSERT_GT(ua_port, 0) << "every port picked was taken";
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  const struct {
    const char* variable;
    const char* value;  // the Double as JavaScript reads the text
    const char* status;
  } cases[] = {
      {"MW_I", "70000", "BadOutOfRange"},  // beyond Int16: no device write
      {"MW_I", "-32769", "BadOutOfRange"},
      {"MW_I", "NaN", "BadOutOfRange"},
      {"big", "1e20", "BadOutOfRange"},  // its Int16 slave register cannot hold it
      {"MW_I", "-32768", "Good"},
      {"MW_F", "70000", "Good"},
      {"a", "12", "Good"},
  };
  std::string steps = "[";
  for (const auto& c : cases)
    steps += std::string(steps.size() > 1 ? "," : "") + R"({"do":"write","node":"ns=1;s=)" +
             c.variable + R"(","type":"Double","value":")" + c.value + R"("})";
  const auto out = RunUaClient(ua_port, steps + "]");
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], std::string(R"({"status":")") + cases[i].status + R"("})")
        << cases[i].variable << " " << cases[i].value;
  // The writes go out in order: once the last one is there, every one is.
  const std::vector<std::string> expected = {
      "fc 16, address " + std::to_string(kWireSetPoint) + ", values [32768]",
      "fc 16, address " + std::to_string(kWireFloatSetPoint) + ", values [47104, 18312]"};
  ASSERT_TRUE(WaitFor([&] { return device_.Writes().size() >= expected.size(); }));
  EXPECT_EQ(device_.Writes(), expected);
}

// Mended: a set-point the service would not apply was confirmed positively
// unless it was NaN: 1e20 to a variable with an Int16 slave register was
// confirmed, then left the variable "??" (OPC UA answered the same value
// BadOutOfRange). Now the selection and the execution of such a value are
// confirmed negatively and change nothing, as for NaN.
TEST_F(ServiceValueEdges, IecSetPointsTheServiceWouldNotApplyAreConfirmedNegatively) {
  WriteEdgesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return iec104::StationStarted() && iec104::ListenPort() > 0; }));
  iec_.emplace(iec104::ListenPort());
  ASSERT_TRUE(iec_->StartDt());
  const struct {
    const char* value;
    uint32_t bits;
    bool negative;
  } cases[] = {
      {"1e20", 0x60AD78EC, true},  // beyond what the Int16 register can take
      {"NaN", 0x7FC00000, true},
      {"5", 0x40A00000, false},
  };
  for (const auto& c : cases) {
    for (const bool select : {true, false}) {
      SCOPED_TRACE(std::string(c.value) + (select ? " selected" : " executed"));
      iec_->Forget();
      iec_->master().SendAsdu(
          test_peers::FloatSetPointBitsAsdu(kStationAddress, kSetPointObject, c.bits, select));
      std::optional<Iec104Frame> mirror;
      ASSERT_TRUE(iec_->WaitFor([&](const std::vector<Iec104Frame>& fs) {
        for (const Iec104Frame& f : fs)
          if (f.kind == Iec104Frame::Kind::I && f.type_id == 50) mirror = f;
        return mirror.has_value();
      }));
      EXPECT_EQ(mirror->cause, IecClient::kCauseActivationCon);
      EXPECT_EQ(mirror->negative, c.negative);
    }
  }
  // Commands are applied in the order they came: once the good value is
  // there, a refused one before it would have been applied too, and 1e20
  // would have left its line.
  ASSERT_TRUE(WaitFor([] { return ValueOf("spi") == "5"; })) << ValueOf("spi");
  EXPECT_TRUE(WaitFor([] { return Slave(kSetPointRegister) == 5; }));
  EXPECT_EQ(LogCount("Ошибка Izmen_perem_m spi "_w), 0);
  EXPECT_EQ(LogCount("Значение отвергнуто: spi "_w), 1);  // once a minute
}

// A float polled from the device, as the variable and the slave's float
// registers show it: a single that is no number is no value, FLT_MAX stays
// FLT_MAX (it went out as +Inf), a denormal is the source's tiny value 0.
TEST_F(ServiceValueEdges, PolledFloatsAtTheEdges) {
  SetFloat(kWireF, 1.0F);
  WriteEdgesProject();
  Run();
  // The tables are read by name only once the start has filled them.
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  ASSERT_TRUE(WaitFor([&] { return ValueOf("f") == "1"; }));
  const struct {
    uint32_t bits;
    const char* text;
    uint32_t slave;  // the two slave registers, low word first
  } cases[] = {
      {0x3FC00000, "1.5", 0x3FC00000},
      {0x7FC00000, "??", 0x3FC00000},  // NaN: the registers keep the last value
      {0x7F7FFFFF, "3.40282346638529E38", 0x7F7FFFFF},
      {0xFF800000, "??", 0x7F7FFFFF},  // -Inf
      {0xFF7FFFFF, "-3.40282346638529E38", 0xFF7FFFFF},
      {0xFFC00000, "??", 0xFF7FFFFF},  // negative NaN
      {0x00000001, "0", 0x00000000},   // the smallest denormal
      {0x7F800000, "??", 0x00000000},  // +Inf
      {0x3FC00000, "1.5", 0x3FC00000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    device_.SetHoldingRegister(kWireF, static_cast<uint16_t>(c.bits & 0xFFFF));
    device_.SetHoldingRegister(kWireF + 1, static_cast<uint16_t>(c.bits >> 16));
    EXPECT_TRUE(WaitFor([&] {
      const auto low = Slave(kARegister + 2);
      const auto high = Slave(kARegister + 3);
      return ValueOf("f") == c.text && low && high &&
             (static_cast<uint32_t>(*high) << 16 | *low) == c.slave;
    })) << ValueOf("f");
  }
}

// Mended: a formula failing on one tag froze the other tags of its device at
// values every output called good; a float of 1e20 bound to an Int16 slave
// register did the same, and the return to 7 never reached OPC UA and IEC-104.
TEST_F(ServiceValueEdges, AFailingTagStaysWithItsVariableAndTheNextValueReachesEveryOutput) {
  device_.SetHoldingRegister(kWireDivisor, 4);
  device_.SetHoldingRegister(kWireA, 500);
  device_.SetHoldingRegister(kWireB, 600);
  SetFloat(kWireF, 1.5F);
  SetFloat(kWireBig, 7.0F);
  WriteEdgesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return iec104::StationStarted() && iec104::ListenPort() > 0; }));
  iec_.emplace(iec104::ListenPort());
  ASSERT_TRUE(iec_->StartDt());
  ASSERT_TRUE(WaitFor([&] {
    return ValueOf("inv") == "25" && ValueOf("a") == "500" && ValueOf("big") == "7" &&
           Slave(kBigRegister) == 7;
  })) << ValueOf("inv")
      << " " << ValueOf("a") << " " << ValueOf("big") << " "
      << Slave(kBigRegister).value_or(0xFFFF);

  device_.SetHoldingRegister(kWireDivisor, 0);  // 100/0
  device_.SetHoldingRegister(kWireA, 777);
  device_.SetHoldingRegister(kWireB, 888);
  SetFloat(kWireF, 10.0F);
  SetFloat(kWireBig, 1e20F);
  ASSERT_TRUE(WaitFor([&] {
    return ValueOf("a") == "777" && ValueOf("b") == "888" && ValueOf("f") == "10" &&
           Slave(kARegister) == 777;
  })) << ValueOf("a")
      << " " << ValueOf("b") << " " << ValueOf("f");
  ASSERT_TRUE(WaitFor([&] { return ValueOf("inv") == "??" && ValueOf("big") == "??"; }));
  // Invalid on IEC-104 with the last valid value; the registers keep theirs.
  EXPECT_TRUE(IecShows(kInvRegister, 0x80, 25.0));
  EXPECT_TRUE(IecShows(kBigRegister, 0x80, 7.0));
  EXPECT_TRUE(IecShows(kARegister, 0, 777.0));
  EXPECT_EQ(Slave(kBigRegister), 7);
  EXPECT_EQ(Slave(kInvRegister), 25);

  SetFloat(kWireBig, 7.0F);
  device_.SetHoldingRegister(kWireDivisor, 5);
  ASSERT_TRUE(WaitFor([&] { return ValueOf("big") == "7" && ValueOf("inv") == "20"; }));
  EXPECT_TRUE(IecShows(kBigRegister, 0, 7.0));
  EXPECT_TRUE(IecShows(kInvRegister, 0, 20.0));
  EXPECT_TRUE(WaitFor([&] { return Slave(kInvRegister) == 20; }));
  // Each failure once in the log, however many polls repeated it.
  EXPECT_EQ(LogCount("Ошибка Izmen_perem_m inv Floating point division by zero"_w), 1);
  EXPECT_EQ(LogCount("Ошибка Izmen_perem_m big "_w), 1);
}

}  // namespace

}  // namespace service_test
