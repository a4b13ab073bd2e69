#pragma once

#include <cstdint>
#include <string>

namespace iec104 {

// The settings give a link's times in seconds; the link counts milliseconds.
inline constexpr int32_t kMsPerSecond = 1000;

// The IEC-104 link parameters; every link keeps its own copy. Times are in
// milliseconds; the sizes are the octet counts of the ASDU header fields.
struct TPrmn {
  static constexpr size_t kShortTextMax = 32;

  std::string Name;
  std::string Host;
  int32_t Port = 0;
  int32_t t0 = 0;
  int32_t t1 = 0;
  int32_t t2 = 0;
  int32_t t3 = 0;
  int32_t kMax = 0;
  int32_t wMax = 0;
  int32_t ReceiveBufferLength = 0;
  int32_t OriginatorAddress = 0;
  int32_t LinkAddress1 = 0;
  int32_t LinkVariant = 0;
  int32_t PollingCycle = 0;
  int32_t ConfirmationTimeout = 0;
  int32_t TerminationTimeout = 0;
  int32_t RetryCount = 0;
  int32_t RetryTimeOut = 0;
  int32_t CommonAsduAddress = 0;
  int32_t sz_ASDUAddress = 0;
  int32_t sz_InfObjAddress = 0;
  int32_t sz_COT = 0;
  bool ClockSinhronizationCheck = false;
  int32_t ClockSinhronizationTime = 0;
  int32_t prWork1 = 0;
};

// Fills the record for the station; the times are given in seconds.
void InitPrmn(TPrmn& prm, const std::string& host, int32_t port, int32_t k, int32_t w, int32_t t0,
              int32_t t1, int32_t t2, int32_t t3);

}  // namespace iec104
