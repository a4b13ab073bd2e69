/*
 * Fills a link's parameter record for the station. Host, port, k, w and the four times, given in
 * seconds, come from the arguments, and most other fields get fixed values. LinkAddress1,
 * PollingCycle and prWork1 are not touched and keep what the record held.
 */
#include "iec104/link_params.h"

#include <algorithm>
#include <cstdint>

namespace iec104 {

namespace {
constexpr int32_t kReceiveBufferLength = 100;
constexpr int32_t kConfirmationTimeoutMs = 5000;
constexpr int32_t kTerminationTimeoutMs = 30000;
constexpr int32_t kRetryCount = 3;
constexpr int32_t kRetryTimeOutMs = 20000;
constexpr int32_t kCommonAsduAddress = 3;
constexpr int32_t kCommonAddressOctets = 2;
constexpr int32_t kObjectAddressOctets = 3;
constexpr int32_t kCauseOctets = 2;
constexpr int32_t kClockSynchronisationTime = 30;

// Seconds from the settings as milliseconds, held within the 32-bit field.
int32_t SecondsToMs(int32_t seconds) {
  // Multiplying in 64 bits keeps the product exact. 3,000,000 s gives 3,000,000,000 ms, which is
  // clamped to INT32_MAX; negative seconds stay negative.
  const int64_t ms = int64_t{seconds} * kMsPerSecond;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
}
}  // namespace

void InitPrmn(TPrmn& prm, const std::string& host, int32_t port, int32_t k, int32_t w, int32_t t0,
              int32_t t1, int32_t t2, int32_t t3) {
  prm.Name = "Client104";
  // A host longer than kShortTextMax is cut to its first 32 bytes.
  prm.Host = host.substr(0, TPrmn::kShortTextMax);
  prm.Port = port;
  prm.t0 = SecondsToMs(t0);
  prm.t1 = SecondsToMs(t1);
  prm.t2 = SecondsToMs(t2);
  prm.t3 = SecondsToMs(t3);
  // k and w are copied as given, without a range check.
  prm.kMax = k;
  prm.wMax = w;
  prm.ReceiveBufferLength = kReceiveBufferLength;
  prm.OriginatorAddress = 0;
  prm.LinkVariant = 0;
  prm.ConfirmationTimeout = kConfirmationTimeoutMs;
  prm.TerminationTimeout = kTerminationTimeoutMs;
  prm.RetryCount = kRetryCount;
  prm.RetryTimeOut = kRetryTimeOutMs;
  prm.CommonAsduAddress = kCommonAsduAddress;
  prm.sz_ASDUAddress = kCommonAddressOctets;
  prm.sz_InfObjAddress = kObjectAddressOctets;
  prm.sz_COT = kCauseOctets;
  prm.ClockSinhronizationCheck = false;
  prm.ClockSinhronizationTime = kClockSynchronisationTime;
}

}  // namespace iec104
