// Whole HMI requests on a small project: any method, document, query and
// body. Input: a method byte, then document, query and body separated by
// NULs. Posts write what they are given into the variables, so later feeds
// serve hostile values: every feed answer must stay valid JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "web/hmi_schemes.h"
#include "web/hmi_site.h"

using core::cmDialog;
using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::SchemeCount;
using core::Schemes;
using core::ServiceRunning;

namespace {

void SetUpProject() {
  static testing_support::ProgramDirFixture program;
  platform::ForceDirectories(program.dir().File("web_main/js"));
  program.dir().Write("web_main/js/a.js", "x");
  program.dir().Write("web_main/a.css", "b{}");
  const char* names[] = {"Pump", "Temp", "Set"};
  for (const char* name : names) {
    const int32_t i = ++PeremCount;
    Perem[static_cast<size_t>(i)].Name = name;
    Perem[static_cast<size_t>(i)].Value.Set("1");
    Perem[static_cast<size_t>(i)].ControlMode = cmDialog;
    Perem[static_cast<size_t>(i)].Archive = true;
  }
  RebuildPeremNameIndex();
  Schemes.resize(2);
  Schemes[1].Name = "main";
  Schemes[1].Svg = {"<svg xmlns=\"http://x\" width=\"1\" viewBox=\"0\">",
                    "<rect id=\"Pump_on\" style=\"opacity:1;\"/>",
                    "<text id=\"Set\">{{val.Temp}}</text>"};
  SchemeCount = 1;
  web::PrepareSchemes();
  ServiceRunning = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (SetUpProject(), true);
  (void)ready;
  if (size < 1) return 0;
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "HEAD"};
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  web::WebRequest request;
  request.method = kMethods[data[0] % 4];
  const auto next = [&input] {
    const size_t nul = input.find('\0');
    const std::string_view part = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    return std::string(part);
  };
  request.document = "/" + next();
  request.query = next();
  request.body = next();
  const web::WebReply reply = web::ServeRequest(&web::HmiHandleRequest, request);
  if (reply.status == 200 && reply.content_type.starts_with("application/json") &&
      !nlohmann::json::accept(reply.text))
    __builtin_trap();
  return 0;
}
