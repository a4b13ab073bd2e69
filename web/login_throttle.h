#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Wrong passwords, per address of the peer that sends them: a few are
// answered as usual, then that address is held back for a while, so that
// passwords cannot be guessed at the speed of the wire; every other address
// goes on as before. Each address's failures reach the service log, one line
// at most a minute.

namespace web {

struct LoginThrottleLimits {
  int free_failures = 5;    // wrong passwords in a row before the address is held back
  int64_t hold_ms = 10000;  // how long it is then held back
  int64_t log_every_ms = 60000;
  size_t max_addresses = 4096;  // addresses tracked at once
};

class LoginThrottle {
 public:
  // The log line's site: "HMI", "site".
  explicit LoginThrottle(std::string site, LoginThrottleLimits limits = {})
      : site_(std::move(site)), limits_(limits) {}

  // Whether a request with credentials from this address is answered 429
  // without its credentials being looked at. Times are milliseconds of a
  // monotonic clock.
  bool HeldBack(const std::string& address, int64_t now_ms);
  // A request from this address carried credentials that were refused.
  void Failed(const std::string& address, int64_t now_ms);

 private:
  struct Address {
    int failures = 0;  // in a row, since the last hold
    int64_t held_until = 0;
    int unlogged = 0;  // failures not yet in the log
    int64_t logged_at = 0;
    bool ever_logged = false;
    int64_t last_failure = 0;
  };
  void Forget(int64_t now_ms);
  // The log line of the address's failures when one is due, else empty.
  std::string DueLine(Address& a, const std::string& address, int64_t now_ms) const;

  const std::string site_;
  const LoginThrottleLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Address, std::less<>> addresses_;
};

}  // namespace web
