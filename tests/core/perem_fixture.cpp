#include "tests/core/perem_fixture.h"

#include <sstream>

#include "core/values.h"
#include "platform/number_text.h"

namespace testing_support {

void HookRecorder::Install() {
  CoreHooks& h = Hooks();
  h.UaSetValue = [this](int32_t type, int32_t index, int32_t int_value, double value,
                        uint32_t quality, int64_t source_time, int64_t server_time) {
    std::ostringstream s;
    s << "UaSetValue " << type << " " << index << " " << int_value << " "
      << platform::FormatNumber(value) << " " << quality;
    Add(s.str(), source_time, server_time);
  };
  h.UaSetQuality = [this](int32_t index, uint32_t quality, int64_t source_time,
                          int64_t server_time) {
    std::ostringstream s;
    s << "UaSetQuality " << index << " 0x" << std::hex << quality;
    Add(s.str(), source_time, server_time);
  };
  h.PublishToSlaveAndIec = [this](int32_t index, const std::string& value) {
    Add("Publish " + std::to_string(index) + " " + value);
  };
  h.QueueModbusWrite = [this](int32_t index, const std::string& value) {
    Add("QueueModbusWrite " + std::to_string(index) + " " + value);
  };
  h.WriteUAClientTag = [this](int32_t index, const std::string& value) {
    Add("WriteUAClientTag " + std::to_string(index) + " " + value);
  };
  h.WriteHistoryRecord = [this](const std::string& name, int32_t index, bool valid, double value) {
    Add("History " + name + " " + std::to_string(index) + " " + (valid ? "valid " : "invalid ") +
        platform::FormatNumber(value));
  };
  h.WriteRegEvent = [this](const std::string& name, int32_t index, const std::string& value,
                           const std::string& text, bool text_only) {
    Add("RegEvent " + name + " " + std::to_string(index) + " " + value + " [" + text + "] " +
        (text_only ? "text-only" : "full"));
  };
}

std::vector<std::string> HookRecorder::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HookRecorder::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

int64_t HookRecorder::last_source_time() const {
  std::lock_guard lock(mutex_);
  return source_time_;
}

int64_t HookRecorder::last_server_time() const {
  std::lock_guard lock(mutex_);
  return server_time_;
}

void HookRecorder::Add(std::string line, int64_t source_time, int64_t server_time) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
  if (source_time != 0) {
    source_time_ = source_time;
    server_time_ = server_time;
  }
}

PeremTable::PeremTable() {
  Hooks() = CoreHooks{};
  SetFormulaContext({});
}

PeremTable::~PeremTable() {
  Hooks() = CoreHooks{};
  SetFormulaContext({});
}

Tx2& PeremTable::Add(const std::string& name, uint8_t kind, const std::string& value,
                     const std::string& formula) {
  Tx2& p = Perem[++PeremCount];
  p.Name = name;
  p.Kind = kind;
  p.Value.Set(value);
  p.Formula = formula;
  RebuildPeremNameIndex();
  return p;
}

int32_t PeremTable::IndexOf(const std::string& name) const {
  return FindPeremIndex(name);
}

}  // namespace testing_support
