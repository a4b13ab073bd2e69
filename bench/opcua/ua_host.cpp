// Serves N Double variables with our OPC UA server for the comparison run
// (bench/opcua/compare.sh): prints "ready <port>", changes `rate` values a
// second (time-stamped at the change) and ends when its input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_server.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 15000;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 0;
  auto space = std::make_shared<opcua::AddressSpace>(opcua::UaNow());
  space->Reserve(count + 3, 3);
  space->AddGroup("zuvudivev", 80000);
  for (int i = 1; i <= count; ++i) {
    space->AddVariable("v" + std::to_string(i), i, opcua::kTypeDouble, 80000, true, true);
    space->SetValue(i, opcua::kTypeDouble, 0, i, 0, opcua::UaNow(), opcua::UaNow());
  }
  auto server = std::make_shared<opcua::Server>(space);
  std::thread serve([server] { server->Run(0, std::make_shared<opcua::ServerConfig>()); });
  while (server->Port() == 0) platform::SystemSleepMs(10);
  std::cout << "ready " << server->Port() << std::endl;
  std::thread changer([space, count, rate] {
    if (rate <= 0) return;
    constexpr int kBatchesPerSecond = 20;
    int next = 0;
    // Above every initial value: a value equal to the one held is no change.
    double value = count;
    for (;;) {
      for (int k = 0; k < rate / kBatchesPerSecond; ++k) {
        const int64_t now = opcua::UaNow();
        space->SetValue(1 + next, opcua::kTypeDouble, 0, ++value, 0, now, now);
        next = (next + 1) % count;
      }
      platform::SystemSleepMs(1000 / kBatchesPerSecond);
    }
  });
  changer.detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Stop();
  serve.join();
  std::_Exit(0);
}
