#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Writes the text of a "Modbus.cfg" from a short description, section by
// section in the order the service reads it, so cases stay short.
struct CfgTag {
  std::string name = "T";
  int reg_addr = 1;
  std::string scale = "1";
  std::string offset = "0";
  int bit_number = 0;
  int data_type = 0;
  int word_order = 0;
  int inversion = 0;
  std::string cmd_on;
  std::string cmd_off;
};

struct CfgGroup {
  std::string name = "G";
  int start_reg = 1;
  int reg_count = 10;
  int group_type = 4;
  int divisor = 1;
  std::vector<CfgTag> tags;
};

struct CfgDevice {
  std::string name = "Dev";
  std::string port = "/dev/ttyS0";
  int answer_wait_ms = 100;
  int baud = 9600;
  int data_bits = 8;
  int stop_bits = 1;
  std::string parity = "N";
  int slave_address = 1;
  int tcp_mode = 0;
  int tcp_port = 0;
  std::string host;
  int fail_retry_sec = 10;
  bool tcp_client_mode = false;
  bool oscill_download = false;
  int typ_dev = 0;
  std::string password;
  std::vector<CfgGroup> groups;
};

struct CfgChannel {
  std::string name;
  int listen_port = 0;
  int hold_ms = 5000;
};

std::string BuildModbusCfg(const std::vector<CfgDevice>& devices,
                           const std::vector<CfgChannel>& channels = {},
                           const std::string& eol = "\r\n");

}  // namespace testing_support
