#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/perem.h"
#include "tests/support/temp_dir.h"

// Runs the service's OPC UA server binding over the real server library on
// a free loopback port, with a table of process variables, and drives it
// with node-opcua scenarios (tests/opcua/node/client.js).
namespace ua_test {

struct Variable {
  Variable(std::string name_, bool discrete_ = false, std::string formula_ = "",
           std::string value_ = "", uint8_t kind_ = core::pkPolled)
      : name(std::move(name_)),
        discrete(discrete_),
        formula(std::move(formula_)),
        value(std::move(value_)),
        kind(kind_) {}
  std::string name;
  bool discrete;
  std::string formula;
  std::string value;  // as the project file gives it
  uint8_t kind;
};

class UaServerFixture : public ::testing::Test {
 protected:
  // Loads the variables, starts the server and waits until it serves.
  void StartServer(const std::vector<Variable>& variables, bool writable = true,
                   bool no_anonymous = false, const std::string& user = "",
                   const std::string& password = "");
  // Steps of the node client, as a JSON array of objects with "do" naming
  // the scenario; one line of JSON findings per step.
  std::vector<std::string> RunClient(const std::string& steps_json, int timeout_s = 40);
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  void SetUp() override;
  // Stops a running server, so that no server thread outlives the test.
  void TearDown() override;

 private:
  // Empty tables before the test and after it, whatever an earlier test of
  // this process left in them.
  testing_support::ProgramDirFixture program_;
  bool started_ = false;
  int port_ = 0;
};

}  // namespace ua_test
