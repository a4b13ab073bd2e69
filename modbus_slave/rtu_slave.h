#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The two Modbus RTU slave ports: serial lines on which masters poll the
// slave image directly, under the unit address StationAddress.

namespace modbus_slave {

// The component's baud-rate and parity names, in the order of its values.
inline constexpr std::array<std::string_view, 18> BaudNames = {
    "110",   "300",   "600",   "1200",   "2400",   "4800",   "9600",   "14400",  "19200",
    "38400", "56000", "57600", "115200", "128000", "230400", "256000", "460800", "921600"};
inline constexpr std::array<std::string_view, 5> ParityNames = {"None", "Odd", "Even", "Mark",
                                                                "Space"};
inline constexpr int32_t kBaud9600 = 6;
inline constexpr int32_t kParityNone = 0;

// The position of the name in BaudNames, in any letter case; 9600 when none.
int32_t BaudRateFromText(std::string_view text);
// The position of the name in ParityNames, in any letter case; None when none.
int32_t ParityFromText(std::string_view text);

// One serial port of the slave: a device, its line settings, and a read
// thread that hands what arrives to its receive handler and survives the
// handler's failures. Opened once; it reads until the process ends.
class TRtuSlavePort {
 public:
  using RxHandler = std::function<void(TRtuSlavePort& port, std::string_view bytes)>;
  explicit TRtuSlavePort(RxHandler on_rx);
  ~TRtuSlavePort();
  TRtuSlavePort(const TRtuSlavePort&) = delete;
  TRtuSlavePort& operator=(const TRtuSlavePort&) = delete;

  std::string Device;
  int32_t BaudRate = kBaud9600;  // position in BaudNames
  int32_t Parity = kParityNone;  // position in ParityNames

  // Opens and configures the line and starts the read thread; throws
  // platform::Error when the device cannot be opened or set up.
  void Open();
  bool Active() const;
  // Writes the bytes in one piece; throws platform::Error on failure, and when
  // the line has not taken them within twice their time on the wire plus a
  // second (what is left of them is dropped).
  void WriteBytes(std::string_view bytes);
  // Stops the read thread and closes the line. For tests: the service never
  // closes its ports.
  void Close();

  struct State;

 private:
  RxHandler on_rx_;
  std::shared_ptr<State> state_;
};

// Created by CreateRtuPorts, closed by the service stop.
extern std::unique_ptr<TRtuSlavePort>& RtuPort1;
extern std::unique_ptr<TRtuSlavePort>& RtuPort2;

void CreateRtuPorts();
// Device, baud rate and parity of both ports from the project settings.
void MBSlaveConfigPorts();
// Links the double-point pairs, then opens the enabled ports; a port that
// cannot be opened stays closed.
void MBSlaveOpenPorts();
// The receive handlers of port 1 and 2.
void MBSlaveSerialRx1(TRtuSlavePort& port, std::string_view bytes);
void MBSlaveSerialRx2(TRtuSlavePort& port, std::string_view bytes);

// Appends received bytes to a port's buffer and returns the answer to send
// (empty when none): a complete request for StationAddress, answered.
std::string SerialRequestAnswer(std::string& buffer, std::string_view bytes);

// Closes and forgets both ports, empties their buffers. For tests.
void ResetRtuPorts();

}  // namespace modbus_slave
