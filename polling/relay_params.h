#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "polling/device_tables.h"
#include "polling/line.h"
#include "polling/poll_state.h"

// The relay parameter files "param\<device name>.cfg" in the program
// directory, read by a polling thread at its start for the devices that ask
// for them, and listed in its exchange log.

namespace polling {

inline constexpr int32_t kMaxRelayParams = 39;

// The key and value of every line of the file's text that carries both, up
// to kMaxRelayParams entries.
std::vector<TSepamParam> ParseRelayParams(std::string_view text);

// The file of a device, or nothing when its name is not a bare file name
// (a name must never lead out of the program directory).
std::string RelayParamPath(const std::string& device_name);

// Reads the files of the devices whose OscillDownload is set into their
// SepamParams. `log` gets the timed lines, `untimed` the key=>value lines.
// Throws platform::Error when a file exists but cannot be read.
void LoadRelayParamFiles(LineDevices& devices, const ExchangeLogSink& log,
                         const ExchangeLogSink& untimed);

}  // namespace polling
