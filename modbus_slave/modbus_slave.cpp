#include "modbus_slave/modbus_slave.h"

#include "modbus_slave/rtu_slave.h"
#include "modbus_slave/slave_publish.h"
#include "modbus_slave/tcp_slave.h"

namespace modbus_slave {

void RegisterValueSinks() {
  RegisterImageSinks();
}

void EnableValueSinks() {
  EnableImageSinks();
}

void CreateRtuPorts() {
  ::CreateRtuPorts();
}

void MBSlaveConfigPorts() {
  ::MBSlaveConfigPorts();
}

void MBSlaveOpenPorts() {
  ::MBSlaveOpenPorts();
}

void StartMBSlaveThread() {
  ::StartMBSlaveThread();
}

void FreeMBTcpServers() {
  ::FreeMBTcpServers();
}

int32_t ConnectionCount(int32_t server) {
  switch (server) {
    case 1:
      return SocketDevCount();
    case 2:
      return SocketDevCount2();
    default:
      return 0;
  }
}

int32_t TcpServerPort(int32_t server) {
  const auto tcp = MBTcpServer(server);
  return tcp && tcp->Active() ? tcp->Port() : 0;
}

bool RtuPortActive(int32_t port) {
  if (port != 1 && port != 2) return false;
  const std::unique_ptr<TRtuSlavePort>& rtu = port == 1 ? RtuPort1 : RtuPort2;
  return rtu && rtu->Active();
}

}  // namespace modbus_slave
