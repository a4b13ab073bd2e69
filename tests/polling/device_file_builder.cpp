/*
 * Produces the text of a Modbus.cfg, one value per line with each line ended by eol, in section
 * order: device headers with their groups, network settings, retry times, divisors, tags, modes,
 * command texts, passwords and channels. Sections per group or per tag repeat the nesting order of
 * devices, groups and tags, so the reader must walk them the same way.
 */
#include "tests/polling/device_file_builder.h"

namespace testing_support {

std::string BuildModbusCfg(const std::vector<CfgDevice>& devices,
                           const std::vector<CfgChannel>& channels, const std::string& eol) {
  std::string out;
  // Text values go in unchanged and numbers go through std::to_string, so callers turn bools into
  // 1 or 0 themselves.
  auto line = [&](const auto& v) {
    if constexpr (std::is_convertible_v<decltype(v), std::string>)
      out += std::string(v);
    else
      out += std::to_string(v);
    out += eol;
  };
  line(devices.size());
  for (const auto& d : devices) {
    line(d.name);
    // The group count is written twice, here and again as the device's twelfth line.
    line(d.groups.size());
    line(d.port);
    line(0);  // spare
    line(0);  // spare word
    line(d.answer_wait_ms);
    line(d.baud);
    line(d.data_bits);
    line(d.stop_bits);
    line(d.parity);
    line(d.slave_address);
    line(d.groups.size());
    for (const auto& g : d.groups) {
      line(g.name);
      line(g.start_reg);
      line(g.reg_count);
      line(g.group_type);
      line(0);
    }
  }
  for (const auto& d : devices) {
    line("");  // telephone
    line(0);
    line(0);
    line(d.tcp_mode);
    line(d.tcp_port);
    line(d.host);
  }
  for (const auto& d : devices) line(d.fail_retry_sec);
  // A single 0 line sits between the retry times and the divisors.
  line(0);
  for (const auto& d : devices)
    for (const auto& g : d.groups) line(g.divisor);
  for (const auto& d : devices)
    for (size_t g = 0; g < d.groups.size(); ++g) line(0);
  for (const auto& d : devices)
    for (const auto& g : d.groups) {
      line(g.tags.size());
      for (const auto& t : g.tags) {
        line(t.name);
        line("");
        line(t.reg_addr);
        line(t.scale);
        line(t.offset);
        line(t.bit_number);
        line(t.data_type);
        line(t.word_order);
        line(t.inversion);
      }
    }
  for (const auto& d : devices) line(d.tcp_client_mode ? 1 : 0);
  for (const auto& d : devices) {
    line(d.oscill_download ? 1 : 0);
    line(d.typ_dev);
  }
  // A fixed "osc" line separates the mode section from the command texts.
  line("osc");
  for (const auto& d : devices)
    for (const auto& g : d.groups)
      for (const auto& t : g.tags) {
        line(t.cmd_on);
        line(t.cmd_off);
      }
  for (const auto& d : devices) line(d.password);
  line(channels.size());
  for (const auto& c : channels) {
    line(c.name);
    line(c.listen_port);
    line(c.hold_ms);
    line("");
  }
  return out;
}

}  // namespace testing_support
