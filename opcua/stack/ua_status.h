/*
 * Lists the OPC UA status codes the server answers with. Each is a 32-bit value whose top two bits
 * give the severity and whose lower bits give the code. Every code listed except kGood has the Bad
 * severity. IsBad tests only the top bit, so any Bad code, listed here or not, counts as a failure
 * whatever its lower bits.
 */
#pragma once

#include <cstdint>

// Status codes the server answers with.
namespace opcua {

// Good is all zeros; services write it per operation and in response headers.
inline constexpr uint32_t kGood = 0x00000000;
inline constexpr uint32_t kBadUnexpectedError = 0x80010000;
inline constexpr uint32_t kBadInternalError = 0x80020000;
inline constexpr uint32_t kBadDecodingError = 0x80070000;
inline constexpr uint32_t kBadEncodingLimitsExceeded = 0x80080000;
inline constexpr uint32_t kBadTimeout = 0x800A0000;
inline constexpr uint32_t kBadServiceUnsupported = 0x800B0000;
inline constexpr uint32_t kBadShutdown = 0x800C0000;
inline constexpr uint32_t kBadNothingToDo = 0x800F0000;
// CreateMonitoredItems gives this per item once a subscription already holds its 100000 items; it
// does not fail the whole request.
inline constexpr uint32_t kBadTooManyOperations = 0x80100000;
inline constexpr uint32_t kBadUserAccessDenied = 0x801F0000;
inline constexpr uint32_t kBadIdentityTokenInvalid = 0x80200000;
inline constexpr uint32_t kBadIdentityTokenRejected = 0x80210000;
inline constexpr uint32_t kBadSecureChannelIdInvalid = 0x80220000;
inline constexpr uint32_t kBadSessionIdInvalid = 0x80250000;
inline constexpr uint32_t kBadSessionClosed = 0x80260000;
inline constexpr uint32_t kBadSessionNotActivated = 0x80270000;
inline constexpr uint32_t kBadSubscriptionIdInvalid = 0x80280000;
inline constexpr uint32_t kBadInvalidTimestamp = 0x80230000;
inline constexpr uint32_t kBadTimestampsToReturnInvalid = 0x802B0000;
inline constexpr uint32_t kBadWaitingForInitialData = 0x80320000;
inline constexpr uint32_t kBadNodeIdInvalid = 0x80330000;
inline constexpr uint32_t kBadNodeIdUnknown = 0x80340000;
inline constexpr uint32_t kBadAttributeIdInvalid = 0x80350000;
inline constexpr uint32_t kBadIndexRangeInvalid = 0x80360000;
inline constexpr uint32_t kBadNotWritable = 0x803B0000;
inline constexpr uint32_t kBadOutOfRange = 0x803C0000;
inline constexpr uint32_t kBadMonitoredItemIdInvalid = 0x80420000;
inline constexpr uint32_t kBadContinuationPointInvalid = 0x804A0000;
inline constexpr uint32_t kBadNoContinuationPoints = 0x804B0000;
inline constexpr uint32_t kBadReferenceTypeIdInvalid = 0x804C0000;
inline constexpr uint32_t kBadBrowseDirectionInvalid = 0x804D0000;
inline constexpr uint32_t kBadSecurityPolicyRejected = 0x80550000;
inline constexpr uint32_t kBadTooManySessions = 0x80560000;
inline constexpr uint32_t kBadBrowseNameInvalid = 0x80600000;
inline constexpr uint32_t kBadMaxAgeInvalid = 0x80700000;
inline constexpr uint32_t kBadSequenceNumberUnknown = 0x807A0000;
inline constexpr uint32_t kBadMonitoringModeInvalid = 0x80410000;
inline constexpr uint32_t kBadMonitoredItemFilterInvalid = 0x80430000;
inline constexpr uint32_t kBadMonitoredItemFilterUnsupported = 0x80440000;
// The subscription services give this for an event filter, for an item on the EventNotifier
// attribute, and for a deadband where none can apply.
inline constexpr uint32_t kBadFilterNotAllowed = 0x80450000;
inline constexpr uint32_t kBadSecureChannelClosed = 0x80860000;
inline constexpr uint32_t kBadSecureChannelTokenUnknown = 0x80870000;
inline constexpr uint32_t kBadIdentityChangeNotSupported = 0x80C60000;
inline constexpr uint32_t kBadTooManyMonitoredItems = 0x80DB0000;
inline constexpr uint32_t kBadNoMatch = 0x806F0000;
inline constexpr uint32_t kBadTypeMismatch = 0x80740000;
inline constexpr uint32_t kBadTooManySubscriptions = 0x80770000;
// Publish throws this when 20 requests already wait for the session.
inline constexpr uint32_t kBadTooManyPublishRequests = 0x80780000;
inline constexpr uint32_t kBadNoSubscription = 0x80790000;
inline constexpr uint32_t kBadMessageNotAvailable = 0x807B0000;
inline constexpr uint32_t kBadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr uint32_t kBadTcpSecureChannelUnknown = 0x807F0000;
inline constexpr uint32_t kBadTcpServerTooBusy = 0x807D0000;
inline constexpr uint32_t kBadTcpMessageTooLarge = 0x80800000;
inline constexpr uint32_t kBadTcpInternalError = 0x80820000;
inline constexpr uint32_t kBadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr uint32_t kBadRequestTooLarge = 0x80B80000;
inline constexpr uint32_t kBadResponseTooLarge = 0x80B90000;

// Only bit 31 is checked, so Uncertain codes, with 0x40000000 as their severity, count as not bad,
// like Good. IsBad(0x80340000) is true and IsBad(0x40000000) is false.
inline bool IsBad(uint32_t status) {
  return (status & 0x80000000u) != 0;
}

}  // namespace opcua
