#include "polling/relay_params.h"

#include "core/globals.h"
#include "platform/cp1251.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace polling {

using core::ProgramDir;

namespace {

// Lines shorter than this carry no entry.
constexpr size_t kMinParamLineLength = 4;
// A field that a line does not reach reads as this.
constexpr std::string_view kMissingField = "0";

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  return s.substr(i);
}

// Field n (from 1) of a ";"-separated text, each field without leading blanks.
std::string_view Field(std::string_view text, int n) {
  std::string_view s = TrimLeft(text);
  for (int i = 1; i < n; ++i) {
    const size_t sep = s.find(';');
    if (sep == std::string_view::npos) return kMissingField;
    s = TrimLeft(s.substr(sep + 1));
  }
  return s.substr(0, s.find(';'));
}

// Calls take(line) for every line; CR LF, LF and CR all end a line.
template <typename Take>
void ForEachLine(std::string_view text, Take take) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      take(text.substr(start));
      return;
    }
    take(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
}

bool IsSafeName(const std::string& name) {
  return platform::IsBareFileName(name) && name.find("..") == std::string::npos;
}

void Emit(const ExchangeLogSink& sink, const std::string& text) {
  if (sink) sink(text);
}

}  // namespace

std::vector<TSepamParam> ParseRelayParams(std::string_view text) {
  std::vector<TSepamParam> out;
  ForEachLine(text, [&](std::string_view line) {
    if (line.size() < kMinParamLineLength || out.size() >= kMaxRelayParams) return;
    const std::string_view key = Field(line, 1);
    const std::string_view value = Field(line, 2);
    if (key.empty() || value.empty()) return;
    out.push_back({std::string(key), std::string(value)});
  });
  return out;
}

std::string RelayParamPath(const std::string& device_name) {
  if (!IsSafeName(device_name)) return {};
  return ProgramDir() + "param\\" + device_name + ".cfg";
}

void LoadRelayParamFiles(LineDevices& devices, const ExchangeLogSink& log,
                         const ExchangeLogSink& untimed) {
  Emit(log, " Start Load cgf SEPAMS ");
  for (int32_t i = 1; i <= devices.DeviceCount; ++i) {
    TModBus_dev* d = devices.Device(i);
    if (d == nullptr || !d->OscillDownload) continue;
    const std::string path = RelayParamPath(d->Name);
    if (path.empty() || !platform::FileExists(path)) {
      // A name that is no bare file name is shown as it would have named the file.
      Emit(log, " не найден файл"_w +
                    (path.empty() ? ProgramDir() + "param\\" + d->Name + ".cfg" : path));
      continue;
    }
    const std::optional<std::string> text = platform::ReadWholeFile(path);
    if (!text) throw platform::Error("Cannot read file " + path);
    d->SepamParams = ParseRelayParams(*text);
    d->SepamParamCount = static_cast<int32_t>(d->SepamParams.size());
    Emit(log, " Считана для "_w + d->Name);
    for (const TSepamParam& p : d->SepamParams) Emit(untimed, p.Key + "=>" + p.Value);
  }
  Emit(log, " END Load cgf SEPAMS ");
}

}  // namespace polling
