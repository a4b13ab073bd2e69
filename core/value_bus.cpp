/*
 * Keeps one atomic pointer per sink kind, set by the Register calls until the bus is sealed and
 * read by every spreading call through ReadySink, which treats a missing sink and a not-ready sink
 * alike. Each bus call passes a value to one such sink. PublishToSlaveAndIec routes a variable's
 * value by its SlaveTable to one or two slots, catching and logging each output's failure so the
 * other output still runs.
 */
#include "core/value_bus.h"

#include <exception>
#include <stdexcept>

#include "core/perem.h"
#include "core/service_log.h"
#include "platform/cp1251.h"

namespace core {

namespace value_bus {

namespace {

// The slots are written only before the seal (or by a test's reset while no
// value flows); atomics keep a reset in a test from racing a straggler.
template <class T>
using Slot = std::atomic<T*>;

Slot<OpcUaServerSink> g_opc_ua_server{nullptr};
Slot<VariableSink> g_slave_coils{nullptr};
Slot<VariableSink> g_slave_inputs{nullptr};
Slot<VariableSink> g_iec_point{nullptr};
Slot<VariableSink> g_iec_measured{nullptr};
Slot<VariableSink> g_slave_registers{nullptr};
Slot<VariableSink> g_device_writes{nullptr};
Slot<VariableSink> g_ua_client_writes{nullptr};
Slot<HistorySink> g_history{nullptr};
Slot<JournalSink> g_journal{nullptr};
std::atomic<bool> g_sealed{false};

template <class T>
void Register(Slot<T>& slot, T& sink) {
  // The seal is checked on each call; before it, a second registration of the same kind simply
  // replaces the first.
  if (g_sealed.load(std::memory_order_acquire))
    throw std::logic_error("value bus: a sink registered after the bus was sealed");
  slot.store(&sink, std::memory_order_release);
}

template <class T>
T* ReadySink(const Slot<T>& slot) {
  // The acquire load pairs with the release store in Register, so a reader sees the sink fully
  // made.
  T* sink = slot.load(std::memory_order_acquire);
  return sink != nullptr && sink->Ready() ? sink : nullptr;
}

void Put(const Slot<VariableSink>& slot, int32_t index, const std::string& value) {
  if (VariableSink* sink = ReadySink(slot)) sink->Put(index, value);
}

bool Carries(const Slot<VariableSink>& slot, int32_t index, double number) {
  const VariableSink* sink = ReadySink(slot);
  // A missing or not-ready output counts as carrying the number, so an absent subsystem never
  // makes a variable invalid.
  return sink == nullptr || sink->Carries(index, number);
}

}  // namespace

void RegisterOpcUaServer(OpcUaServerSink& sink) {
  Register(g_opc_ua_server, sink);
}
void RegisterSlaveCoils(VariableSink& sink) {
  Register(g_slave_coils, sink);
}
void RegisterSlaveInputs(VariableSink& sink) {
  Register(g_slave_inputs, sink);
}
void RegisterIecPoint(VariableSink& sink) {
  Register(g_iec_point, sink);
}
void RegisterIecMeasured(VariableSink& sink) {
  Register(g_iec_measured, sink);
}
void RegisterSlaveRegisters(VariableSink& sink) {
  Register(g_slave_registers, sink);
}
void RegisterDeviceWrites(VariableSink& sink) {
  Register(g_device_writes, sink);
}
void RegisterUaClientWrites(VariableSink& sink) {
  Register(g_ua_client_writes, sink);
}
void RegisterHistory(HistorySink& sink) {
  Register(g_history, sink);
}
void RegisterJournal(JournalSink& sink) {
  Register(g_journal, sink);
}

void SealValueBus() {
  g_sealed.store(true, std::memory_order_release);
}

bool ValueBusSealed() {
  return g_sealed.load(std::memory_order_acquire);
}

void ResetValueBus() {
  for (Slot<VariableSink>* slot : {&g_slave_coils, &g_slave_inputs, &g_iec_point, &g_iec_measured,
                                   &g_slave_registers, &g_device_writes, &g_ua_client_writes})
    slot->store(nullptr);
  g_opc_ua_server.store(nullptr);
  g_history.store(nullptr);
  g_journal.store(nullptr);
  g_sealed.store(false);
}

OpcUaServerSink* ReadyOpcUaServer() {
  return ReadySink(g_opc_ua_server);
}

bool QueueModbusWrite(int32_t index, const std::string& value) {
  VariableSink* sink = ReadySink(g_device_writes);
  // With no ready output, the write counts as taken, not refused.
  return sink == nullptr || sink->Take(index, value);
}

bool ModbusWriteRefused(int32_t index, const std::string& value) {
  VariableSink* sink = ReadySink(g_device_writes);
  // The reverse default of QueueModbusWrite: no ready output means nothing is refused.
  return sink != nullptr && sink->Refuses(index, value);
}

void WriteUAClientTag(int32_t index, const std::string& value) {
  Put(g_ua_client_writes, index, value);
}

void WriteHistoryRecord(const std::string& name, int32_t index, bool valid, double value) {
  if (HistorySink* sink = ReadySink(g_history)) sink->WriteHistoryRecord(name, index, valid, value);
}

void WriteRegEvent(const std::string& name, int32_t index, const std::string& value,
                   const std::string& text, bool text_only) {
  if (JournalSink* sink = ReadySink(g_journal))
    sink->WriteRegEvent(name, index, value, text, text_only);
}

}  // namespace value_bus

namespace {

// One output of the republishing: its failure is logged and stays with it.
bool PutGuarded(const value_bus::Slot<value_bus::VariableSink>& slot, int32_t index,
                const std::string& value, std::string_view words) {
  try {
    value_bus::Put(slot, index, value);
    return true;
  } catch (...) {
    // The key ends in the variable's name and a blank, so the limit is per variable and
    // RepeatSummaryLine adds no second blank; the written line itself carries only the words and
    // the message.
    const std::string key = std::string(words) + Perem[index].Name + " ";
    WriteLogLimited(key, std::string(words) + FailureMessage(std::current_exception()));
    return false;
  }
}

}  // namespace

bool PublishToSlaveAndIec(int32_t index, const std::string& value) {
  using namespace value_bus;
  // An index outside 1..PeremCount publishes nothing and counts as success; the check also keeps
  // Perem[index] and the PutGuarded key in range.
  if (index < 1 || index > PeremCount) return true;
  // These strings are never freed, so the words stay valid even during static destruction at exit.
  static const std::string& kSlaveWords = *new std::string("Ошибка в изменении Modbus Slave "_w);
  static const std::string& kIecWords = *new std::string("Ошибка в изменении IEC_104_Slave "_w);
  switch (Perem[index].SlaveTable) {
    case stCoils:
      return PutGuarded(g_slave_coils, index, value, kSlaveWords);
    case stInputs: {
      const bool image = PutGuarded(g_slave_inputs, index, value, kSlaveWords);
      // The second output is called before && reads the first result, so a failure of the first
      // never skips it; the result is false when either failed.
      return PutGuarded(g_iec_point, index, value, kIecWords) && image;
    }
    case stRegisters: {
      const bool iec = PutGuarded(g_iec_measured, index, value, kIecWords);
      return PutGuarded(g_slave_registers, index, value, kSlaveWords) && iec;
    }
    default:
      // Any other table leaves the value unpublished.
      return true;
  }
}

bool SlaveAndIecCarry(int32_t index, double number) {
  using namespace value_bus;
  if (index < 1 || index > PeremCount) return true;
  switch (Perem[index].SlaveTable) {
    case stCoils:
      return Carries(g_slave_coils, index, number);
    case stInputs:
      // Here && may stop at the first output that cannot carry the number, since Carries only
      // answers.
      return Carries(g_slave_inputs, index, number) && Carries(g_iec_point, index, number);
    case stRegisters:
      return Carries(g_iec_measured, index, number) && Carries(g_slave_registers, index, number);
    default:
      return true;
  }
}

}  // namespace core
