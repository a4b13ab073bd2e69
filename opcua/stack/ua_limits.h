#pragma once

#include <cstddef>
#include <cstdint>

// The limits the server enforces, in one place: the services apply them and
// the Server object's capabilities announce them, so that a client learns
// them by reading rather than by failing.
namespace opcua {

// Operations one request may carry, for every service that takes a list
// (Read, Write, Browse, TranslateBrowsePaths, RegisterNodes, the monitored
// item services); the message size bounds them as well.
inline constexpr size_t kMaxOperationsPerRequest = 50000;
// Browse continuation points one session may hold.
inline constexpr size_t kMaxBrowseContinuationPoints = 16;
// References one browse result carries when the client sets no limit: a
// folder of every variable of the largest project (15,000) comes whole,
// with room to spare. A reply also stays within what the client takes in
// one message; the rest comes through a continuation point.
inline constexpr uint32_t kMaxReferencesPerBrowseResult = 50000;

}  // namespace opcua
