#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "polling/device_tables.h"
#include "polling/opros_device.h"
#include "tests/polling/answer_arrives.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

inline polling::TREG_MB MakeGroup(int32_t start, int32_t count, int32_t type) {
  polling::TREG_MB g;
  g.StartReg = start;
  g.RegCount = count;
  g.GroupType = type;
  return g;
}

inline polling::TModBus_dev MakeDevice(int32_t unit, std::vector<polling::TREG_MB> groups,
                                       std::string parity = "N", int32_t baud = 9600) {
  polling::TModBus_dev d;
  d.SlaveAddress = unit;
  d.BaudRate = baud;
  d.DataBits = 8;
  d.StopBits = 1;
  d.Parity = std::move(parity);
  d.GroupCount = static_cast<int32_t>(groups.size());
  d.RegGroups.resize(1);
  d.RegGroups.insert(d.RegGroups.end(), groups.begin(), groups.end());
  d.PollDivisors.assign(groups.size() + 1, 1);
  return d;
}

// A polling line in a temp program folder, its exchange log kept in memory.
class LineFixture : public ::testing::Test {
 protected:
  static constexpr int32_t kAnswerWaitMs = 30;

  LineFixture() { polling::AnswerWaitMs = kAnswerWaitMs; }
  ~LineFixture() override { polling::ResetPollingTables(); }

  // For a test whose every request gets its answer: the line's answer wait
  // lasts until the answer has come (AnswerArrivesClock). Before any thread
  // of the test starts.
  void WaitForEveryAnswer() { answer_clock_.emplace(LineHandle()); }
  // The handle of the line's open serial port, for AnswerArrives.
  std::function<int()> LineHandle() const {
    return [this] { return ComHandleOf(line_); };
  }

  void Attach(int32_t mode, const std::string& port_or_host, int32_t tcp_port,
              std::vector<polling::TModBus_dev> devices) {
    line_.setup.TransportMode = mode;
    line_.setup.PortName = port_or_host;
    line_.setup.Host = mode == modbus::tmSerialRtu ? "" : port_or_host;
    line_.setup.TcpPort = tcp_port;
    line_.setup.TcpReadTimeoutMs = 1000;
    line_.devices.DeviceCount = static_cast<int32_t>(devices.size());
    line_.devices.ModBus_dev_Thread.resize(1);
    line_.devices.ModBus_dev_Thread.insert(line_.devices.ModBus_dev_Thread.end(), devices.begin(),
                                           devices.end());
    line_.ExchangeLog = [this](const std::string& text) { log_.push_back(text); };
    line_.StartLine();
  }

  void Select(int32_t device, int32_t group = 1) {
    line_.poll.Tek_nom = device;
    line_.poll.CurGroup = group;
  }

  int LogCount(const std::string& text) const {
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  std::string ServiceLog() const { return program_.dir().Read("log_service.txt"); }

  ProgramDirFixture program_;
  std::vector<std::string> log_;
  polling::TOpros_device line_;
  // Last: it goes before the line it watches.
  std::optional<AnswerArrivesClock> answer_clock_;
};

}  // namespace testing_support
