/*
 * Provides two test fixtures: a recorder that stands in for every sink of the value bus, and a
 * table setup that empties shared state around a test. Install registers ten recording sinks and
 * marks each one ready. Every call a sink receives is turned into one text line and handed to Add.
 * Add either counts the line or stores it under the mutex, together with the last OPC UA time
 * stamps. PeremTable resets the value bus, the formula context and the service log repeat state
 * both when built and when destroyed, so no test inherits another's sinks or log state.
 */
#include "tests/core/perem_fixture.h"

#include <sstream>

#include "core/service_log.h"
#include "core/values.h"
#include "platform/number_text.h"

namespace value_bus = core::value_bus;
using core::FindPeremIndex;
using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::SetFormulaContext;
using core::stCoils;
using core::Tx2;

namespace testing_support {

SinkRecorder::SinkRecorder(std::atomic<int64_t>* counter) : counter_(counter) {}

void SinkRecorder::Install() {
  value_bus::RegisterOpcUaServer(opc_ua_);
  value_bus::RegisterSlaveCoils(slave_coils_);
  value_bus::RegisterSlaveInputs(slave_inputs_);
  value_bus::RegisterIecPoint(iec_point_);
  value_bus::RegisterIecMeasured(iec_measured_);
  value_bus::RegisterSlaveRegisters(slave_registers_);
  value_bus::RegisterDeviceWrites(device_writes_);
  value_bus::RegisterUaClientWrites(ua_client_writes_);
  value_bus::RegisterHistory(history_);
  value_bus::RegisterJournal(journal_);
  // Each of the ten registered sinks is also marked ready, in one list matching the registrations
  // above.
  for (value_bus::Sink* sink : std::initializer_list<value_bus::Sink*>{
           &opc_ua_, &slave_coils_, &slave_inputs_, &iec_point_, &iec_measured_, &slave_registers_,
           &device_writes_, &ua_client_writes_, &history_, &journal_})
    sink->SetReady(true);
}

void SinkRecorder::Output::Put(int32_t index, const std::string& value) {
  // A call with index 3 and value 1 on the coil sink is recorded as "SlaveCoil 3 1"; the label
  // tells apart the sinks that share the Output type.
  recorder.Add(name + " " + std::to_string(index) + " " + value);
}

void SinkRecorder::OpcUa::SetValue(int32_t type, int32_t index, int32_t int_value, double value,
                                   uint32_t quality, int64_t source_time, int64_t server_time) {
  std::ostringstream s;
  s << "UaSetValue " << type << " " << index << " " << int_value << " "
    << platform::FormatNumber(value) << " " << quality;
  recorder.Add(s.str(), source_time, server_time);
}

void SinkRecorder::OpcUa::SetQuality(int32_t index, uint32_t quality, int64_t source_time,
                                     int64_t server_time) {
  std::ostringstream s;
  // The quality is written in hex here but in decimal by SetValue; std::hex only affects this
  // local stream.
  s << "UaSetQuality " << index << " 0x" << std::hex << quality;
  recorder.Add(s.str(), source_time, server_time);
}

void SinkRecorder::History::WriteHistoryRecord(const std::string& name, int32_t index, bool valid,
                                               double value) {
  recorder.Add("History " + name + " " + std::to_string(index) + " " +
               (valid ? "valid " : "invalid ") + platform::FormatNumber(value));
}

void SinkRecorder::Journal::WriteRegEvent(const std::string& name, int32_t index,
                                          const std::string& value, const std::string& text,
                                          bool text_only) {
  recorder.Add("RegEvent " + name + " " + std::to_string(index) + " " + value + " [" + text + "] " +
               (text_only ? "text-only" : "full"));
}

// Returns a copy taken under the lock, so a caller can read it while sinks keep adding.
std::vector<std::string> SinkRecorder::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void SinkRecorder::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

int64_t SinkRecorder::last_source_time() const {
  std::lock_guard lock(mutex_);
  return source_time_;
}

int64_t SinkRecorder::last_server_time() const {
  std::lock_guard lock(mutex_);
  return server_time_;
}

// With a counter the call is only counted: the lock is not taken, nothing is stored and the time
// stamps stay at 0.
void SinkRecorder::Add(std::string line, int64_t source_time, int64_t server_time) {
  if (counter_ != nullptr) {
    ++*counter_;
    return;
  }
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
  // Only OPC UA calls pass time stamps; other calls use the default 0 and so leave the last OPC UA
  // times in place.
  if (source_time != 0) {
    source_time_ = source_time;
    server_time_ = server_time;
  }
}

PeremTable::PeremTable() {
  value_bus::ResetValueBus();
  SetFormulaContext({});
  core::ServiceLogRepeats().Reset();
}

PeremTable::~PeremTable() {
  value_bus::ResetValueBus();
  SetFormulaContext({});
  core::ServiceLogRepeats().Reset();
}

Tx2& PeremTable::Add(const std::string& name, uint8_t kind, const std::string& value,
                     const std::string& formula) {
  // The index is PeremCount after the increment, so the first added variable takes index 1; every
  // added variable gets the coil slave table.
  Tx2& p = Perem[++PeremCount];
  p.Name = name;
  p.Kind = kind;
  p.Value.Set(value);
  p.Formula = formula;
  p.SlaveTable = stCoils;
  RebuildPeremNameIndex();
  return p;
}

// Gives 0 for a name not in the index, as FindPeremIndex does.
int32_t PeremTable::IndexOf(const std::string& name) const {
  return FindPeremIndex(name);
}

}  // namespace testing_support
