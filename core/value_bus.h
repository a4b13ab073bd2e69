#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The value bus: the outputs of the value spreading that belong to subsystems
// above the core (the Modbus slave image, the IEC-104 points, the OPC UA
// server and clients, the device-write queue) and the core's own history and
// journal writers. Each output is a sink of its kind; the spreading calls them
// in a fixed order on the thread that set the value.
//
// The service registers every sink before its first thread starts and then
// seals the bus, so the list never changes while values flow and no thread
// ever sees a half-made one. A subsystem that is off or not started yet keeps
// its sink not ready; such a sink, like a missing one, is skipped.

namespace core {

namespace value_bus {

// What every sink has: a ready flag, set by its subsystem once it can take
// values.
class Sink {
 public:
  Sink() = default;
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  void SetReady(bool ready) { ready_.store(ready, std::memory_order_release); }

 private:
  std::atomic<bool> ready_{false};
};

// Takes a value of one variable (a changed value to republish, or a written
// value to pass on). A failure reaches the code that set the value.
class VariableSink : public Sink {
 public:
  virtual void Put(int32_t index, const std::string& value) = 0;
  // Whether the output can hold the number of a valid value of the variable
  // (a register cannot hold a number beyond its format's range). An output
  // that cannot is never given it: the variable goes invalid instead.
  virtual bool Carries(int32_t /*index*/, double /*number*/) const { return true; }
  // A written value passed on (a device write): false when the output
  // refused it as one it cannot carry out, so the writer can say so.
  virtual bool Take(int32_t index, const std::string& value) {
    Put(index, value);
    return true;
  }
  // Whether Take would refuse the value (saying so as Take does), without
  // passing it on: for a writer that answers before the value is applied.
  virtual bool Refuses(int32_t /*index*/, const std::string& /*value*/) { return false; }
};

// The OPC UA server library's two value calls.
class OpcUaServerSink : public Sink {
 public:
  virtual void SetValue(int32_t type, int32_t index, int32_t int_value, double value,
                        uint32_t quality, int64_t source_time, int64_t server_time) = 0;
  virtual void SetQuality(int32_t index, uint32_t quality, int64_t source_time,
                          int64_t server_time) = 0;
};

// One history record of a changed valid value.
class HistorySink : public Sink {
 public:
  virtual void WriteHistoryRecord(const std::string& name, int32_t index, bool valid,
                                  double value) = 0;
};

// One journal line of a changed value, or a given text alone.
class JournalSink : public Sink {
 public:
  virtual void WriteRegEvent(const std::string& name, int32_t index, const std::string& value,
                             const std::string& text, bool text_only) = 0;
};

// One registration per sink kind; a sink is kept (not owned) for the life of
// the process. Registering after SealValueBus throws std::logic_error: the
// sink would appear under threads that already spread values.
void RegisterOpcUaServer(OpcUaServerSink& sink);
void RegisterSlaveCoils(VariableSink& sink);      // stCoils
void RegisterSlaveInputs(VariableSink& sink);     // stInputs, first half
void RegisterIecPoint(VariableSink& sink);        // stInputs, second half
void RegisterIecMeasured(VariableSink& sink);     // stRegisters, first half
void RegisterSlaveRegisters(VariableSink& sink);  // stRegisters, second half
void RegisterDeviceWrites(VariableSink& sink);    // written pkModbusWrite values
void RegisterUaClientWrites(VariableSink& sink);  // written pkOpcUaClient values
void RegisterHistory(HistorySink& sink);
void RegisterJournal(JournalSink& sink);

void SealValueBus();
bool ValueBusSealed();

// Forgets every sink and opens the bus again. For tests: no thread may spread
// values meanwhile.
void ResetValueBus();

// ---- The calls of the value spreading. Each does nothing while its sink is
// missing or not ready.

// The OPC UA server sink when it is there and ready, else null.
OpcUaServerSink* ReadyOpcUaServer();
// False when the device-write output refused the value (no number, beyond
// the range of the tag's register); true when it took it or is not there.
bool QueueModbusWrite(int32_t index, const std::string& value);
// Whether QueueModbusWrite would refuse the value; queues nothing.
bool ModbusWriteRefused(int32_t index, const std::string& value);
void WriteUAClientTag(int32_t index, const std::string& value);
void WriteHistoryRecord(const std::string& name, int32_t index, bool valid, double value);
void WriteRegEvent(const std::string& name, int32_t index, const std::string& value,
                   const std::string& text, bool text_only);

}  // namespace value_bus

// Republishes a changed value of variable index (1..PeremCount) by its
// Tx2.SlaveTable: stCoils to the slave coil; stInputs to the slave discrete
// input, then the IEC-104 single or double point; stRegisters to the IEC-104
// measured value, then the holding registers. A failure of one output is
// logged (at most once a minute per variable) and the others get the value
// all the same. Returns false when an output failed.
bool PublishToSlaveAndIec(int32_t index, const std::string& value);

// Whether every output PublishToSlaveAndIec would give a valid value to can
// hold its number.
bool SlaveAndIecCarry(int32_t index, double number);

}  // namespace core
