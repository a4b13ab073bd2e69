#pragma once

// The IEC 60870-5-104 controlled station. This header is the
// folder's front door: the service and the other subsystems include it and
// nothing else of iec104/.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_queries.h"

namespace iec104 {

inline constexpr std::string_view kStackVersion = "1.0";

// ---- Value bus. Registered before the bus is sealed; the sinks take values
// from then on and look at the IEC-104 enable setting and IecSlaveCreated
// themselves.
void RegisterValueSinks();

// ---- Start, exchange and stop (main thread). Each does nothing while the
// IEC-104 enable setting is off.
// Builds the points from the project's mapping tables, opens the listener and
// links the published variables to their points; logs its own failure.
void Start_IEC_104_Slave();
// Changed points into the send masks, then the received commands into their
// variables in the order they came. Every 200 ms from the main loop.
void Exchange_IEC_104_Slave();
// Closes the listener and every connection.
void Stop_IEC_104_Slave();

// ---- Read-only queries (any thread).
using LinkInfo = core::connection_queries::IecLinkInfo;
using ClientInfo = core::connection_queries::IecClientInfo;
using PeerInfo = core::connection_queries::TcpPeerInfo;
bool StationStarted();
// The port the listener is bound to; 0 while it does not listen.
int32_t ListenPort();
// Open connections of the listener, counted until each one's thread has
// finished with it (also after the stop, while they close).
int32_t ConnectionCount();
int32_t SignalCount();
int32_t PointCount();
int32_t WaitingCommands();
// The links that have a connection, by link number.
std::vector<LinkInfo> Links();
std::vector<ClientInfo> Clients();
// Whether the station exists (from its start until its stop).
bool StationExists();
// The flag word text of every link, by link number; empty without a station.
std::vector<std::string> LinkFlags();
// The live connections of the listener, read under its list lock.
std::vector<PeerInfo> LiveConnections();

}  // namespace iec104
