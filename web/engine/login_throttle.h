#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Wrong passwords, per address of the peer that sends them and per user name
// from that address: a few in a row are answered as usual, then that address,
// or that name from that address, is held back for a while, so that passwords
// cannot be guessed at the speed of the wire; every other address and name
// goes on as before. The right password ends the row of its address and of
// its own name there, never another name's: a user who knows one password
// gains nothing against another's. A pause longer than a hold ends a row too.
// An address whose credentials were accepted lately is no newcomer: a flood
// of wrong passwords from addresses never seen leaves it served.
//
// Each address's failures reach the service log by the end of the minute
// they came in, whether or not it sends again: one line an address and a few
// lines a server each minute; the failures of the other addresses are only
// counted, and one line gives their count.

namespace web {

struct LoginThrottleLimits {
  int free_failures = 5;    // wrong passwords in a row before a hold
  int64_t hold_ms = 10000;  // how long a hold lasts; a longer pause ends a row
  int64_t log_every_ms = 60000;
  int lines_per_log_period = 5;  // address lines a server writes in a log period
  size_t max_addresses = 4096;   // addresses with rows of their own at once
  // Names with rows of their own at one address; the failures of further
  // names there share one row, which no right password ends.
  size_t names_per_address = 4;
  size_t max_name_bytes = 64;  // a longer name counts as its first bytes
  // An address whose credentials were accepted this recently is no
  // newcomer; so many such addresses are kept, the latest.
  int64_t trusted_ms = 10 * 60000;
  size_t max_trusted = 4096;
};

class LoginThrottle {
 public:
  // The log line's site: "HMI", "Web".
  explicit LoginThrottle(std::string site, LoginThrottleLimits limits = {})
      : site_(std::move(site)), limits_(limits) {}

  // Whether a request with credentials for this user name from this address
  // is answered 429 without its credentials being looked at. Times are
  // milliseconds of a monotonic clock.
  bool HeldBack(const std::string& address, std::string_view name, int64_t now_ms);
  // A request from this address carried credentials that were refused.
  void Failed(const std::string& address, std::string_view name, int64_t now_ms);
  // A request from this address carried credentials that were accepted.
  void Succeeded(const std::string& address, std::string_view name, int64_t now_ms);
  // Writes the log lines that are due; called about once a second.
  void Tick(int64_t now_ms);

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;
  // Wrong passwords in a row, and the hold they led to.
  struct Run {
    int failures = 0;  // in a row, since the last hold
    int64_t last_failure = kNever;
    int64_t held_until = kNever;
  };
  struct NameRun {
    std::string name;  // at most max_name_bytes
    Run run;
  };
  // Tracked addresses, the one whose last failure is oldest first.
  using Order = std::list<std::string>;
  struct Address {
    Run run;                     // whatever the names
    std::vector<NameRun> names;  // at most names_per_address
    Run other_names;             // the names beyond them
    int unlogged = 0;            // failures not yet in the log
    int64_t line_period = -1;    // the log period of the address's last line
    Order::iterator place;
  };
  struct Accepted {
    std::string address;
    int64_t at_ms = 0;
  };
  using Lines = std::vector<std::string>;

  bool Held(const Run& run, int64_t now_ms) const { return now_ms < run.held_until; }
  bool Quiet(const Run& run, int64_t now_ms) const;
  void Count(Run& run, int64_t now_ms) const;

  Address* Find(const std::string& address);
  // Whether an address without a row may have one now.
  bool HasRoom(int64_t now_ms) const;
  // Where the failures of an address without a row count when it cannot
  // have one: nullptr when it can.
  Run* SharedRun(const std::string& address, int64_t now_ms);
  Address& NewRow(const std::string& address);
  // The run that counts this name's failures at the address: its own, or
  // the one the further names share. make: a free or quiet place becomes
  // the name's own; else nullptr when the name would get one.
  Run* NameRunOf(Address& a, std::string_view name, int64_t now_ms, bool make) const;
  Run* OwnNameRun(Address& a, std::string_view name) const;

  void Trust(const std::string& address, int64_t now_ms);
  bool Trusted(const std::string& address, int64_t now_ms) const;

  // The address's line when its share of this period is not spent.
  void LineIfFree(Address& a, const std::string& address, Lines& lines);
  void Line(Address& a, const std::string& address, Lines& lines);
  // Once a period is over: the failures since each address's last line, and
  // the count of the rest.
  void EndLogPeriod(int64_t now_ms, Lines& lines);
  void LeaveOut(int failures) { left_out_ += failures; }

  const std::string site_;
  const LoginThrottleLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Address, std::less<>> addresses_;
  Order order_;
  // Addresses that came while every tracked one was guessing share one row:
  // a new address is never let through untracked.
  Run strangers_;
  // The same for addresses trusted lately, should the table be full of
  // those: a flood from addresses never seen does not reach this one.
  Run trusted_strangers_;
  // Addresses whose credentials were accepted, the one accepted longest ago
  // first.
  std::list<Accepted> accepted_;
  std::map<std::string, std::list<Accepted>::iterator, std::less<>> trusted_;
  int64_t period_start_ = 0;
  bool period_started_ = false;
  int64_t period_ = 0;  // the number of the log period
  int lines_in_period_ = 0;
  int64_t left_out_ = 0;  // failures of this period not named by an address line
};

}  // namespace web
