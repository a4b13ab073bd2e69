#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "iec104/pu_server.h"
#include "iec104/tag_signals.h"

namespace platform {
class TcpServer;
}

namespace iec104 {

// Everything one start builds. A station that was stopped is kept (not
// freed) for the process exit: a connection thread or a spreading thread may
// still hold a point or a link of it.
struct Station {
  TArmSignals Signals;
  TTagSignalList Points;
  std::unique_ptr<TIecPUServ> Server;
  std::shared_ptr<platform::TcpServer> Listener;
  std::atomic<bool> Started{false};
};

// The running station, or nullptr.
Station* CurrentStation();

// The signal list from MBConnTS then MBConnTIT, and one point per signal.
void BuildSignals(TArmSignals& signals);
void BuildPoints(const TArmSignals& signals, TTagSignalList& points);
void MarkChangedStations(Station& station);
void ApplyIecCommands(Station& station);
// One idle step of a link: service step, silence, owed points.
void ServeIecSession(Station& station, int32_t link);

}  // namespace iec104
