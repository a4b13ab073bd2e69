#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/perem.h"
#include "core/value_bus.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Every call the value entry points make into the sinks of the value bus, as
// one readable line each, in order.
class SinkRecorder {
 public:
  // With a counter, calls are only counted there, not recorded.
  explicit SinkRecorder(std::atomic<int64_t>* counter = nullptr);
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  // Registers a ready recording sink of every kind.
  void Install();
  std::vector<std::string> Calls() const;
  void Clear();
  // The two time stamps of the last OPC UA call.
  int64_t last_source_time() const;
  int64_t last_server_time() const;

  void Add(std::string line, int64_t source_time = 0, int64_t server_time = 0);

 private:
  struct Output final : core::value_bus::VariableSink {
    Output(SinkRecorder& owner, std::string label) : recorder(owner), name(std::move(label)) {}
    void Put(int32_t index, const std::string& value) override;
    SinkRecorder& recorder;
    const std::string name;
  };
  struct OpcUa final : core::value_bus::OpcUaServerSink {
    explicit OpcUa(SinkRecorder& owner) : recorder(owner) {}
    void SetValue(int32_t type, int32_t index, int32_t int_value, double value, uint32_t quality,
                  int64_t source_time, int64_t server_time) override;
    void SetQuality(int32_t index, uint32_t quality, int64_t source_time,
                    int64_t server_time) override;
    SinkRecorder& recorder;
  };
  struct History final : core::value_bus::HistorySink {
    explicit History(SinkRecorder& owner) : recorder(owner) {}
    void WriteHistoryRecord(const std::string& name, int32_t index, bool valid,
                            double value) override;
    SinkRecorder& recorder;
  };
  struct Journal final : core::value_bus::JournalSink {
    explicit Journal(SinkRecorder& owner) : recorder(owner) {}
    void WriteRegEvent(const std::string& name, int32_t index, const std::string& value,
                       const std::string& text, bool text_only) override;
    SinkRecorder& recorder;
  };

  std::atomic<int64_t>* const counter_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int64_t source_time_ = 0;
  int64_t server_time_ = 0;

  OpcUa opc_ua_{*this};
  Output slave_coils_{*this, "SlaveCoil"};
  Output slave_inputs_{*this, "SlaveInput"};
  Output iec_point_{*this, "IecPoint"};
  Output iec_measured_{*this, "IecMeasured"};
  Output slave_registers_{*this, "SlaveRegisters"};
  Output device_writes_{*this, "QueueModbusWrite"};
  Output ua_client_writes_{*this, "WriteUAClientTag"};
  History history_{*this};
  Journal journal_{*this};
};

// A ready sink that hands each value to a function, for a check of its own.
class FunctionSink final : public core::value_bus::VariableSink {
 public:
  explicit FunctionSink(std::function<void(int32_t index, const std::string& value)> put)
      : put_(std::move(put)) {
    SetReady(true);
  }
  void Put(int32_t index, const std::string& value) override { put_(index, value); }

 private:
  std::function<void(int32_t, const std::string&)> put_;
};

// A program directory in a temp folder, a fake clock, empty tables and an
// empty value bus; variables are added straight into Perem, on the slave
// coils so that a republished value reaches the coil sink.
class PeremTable {
 public:
  PeremTable();
  ~PeremTable();

  // Adds a variable at the next index and rebuilds the name index.
  core::Tx2& Add(const std::string& name, uint8_t kind = core::pkPlain,
                 const std::string& value = "", const std::string& formula = "");
  int32_t IndexOf(const std::string& name) const;
  const TempDir& dir() const { return program_dir_.dir(); }
  FakeClock& clock() { return clock_; }

 private:
  ProgramDirFixture program_dir_;
  FakeClock clock_;
};

}  // namespace testing_support
