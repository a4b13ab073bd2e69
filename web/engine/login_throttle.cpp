#include "web/engine/login_throttle.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/service_log.h"
#include "platform/cp1251.h"

namespace web {

namespace {

// Lines are written after the throttle's lock is let go: the log is a file.
void WriteLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) core::WriteLog(line, core::kServiceLogName);
}

}  // namespace

bool LoginThrottle::HeldBack(const std::string& address, std::string_view name, int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (Address* a = Find(address)) {
    const Run* name_run = NameRunOf(*a, name, now_ms, false);
    return Held(a->run, now_ms) || (name_run && Held(*name_run, now_ms));
  }
  const Run* shared = SharedRun(address, now_ms);
  return shared && Held(*shared, now_ms);
}

void LoginThrottle::Failed(const std::string& address, std::string_view name, int64_t now_ms) {
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    EndLogPeriod(now_ms, lines);
    Address* a = Find(address);
    Run* shared = a ? nullptr : SharedRun(address, now_ms);
    if (shared) {
      Count(*shared, now_ms);
      LeaveOut(1);
    } else {
      if (!a) a = &NewRow(address);
      Count(a->run, now_ms);
      Count(*NameRunOf(*a, name, now_ms, true), now_ms);
      order_.splice(order_.end(), order_, a->place);
      ++a->unlogged;
      LineIfFree(*a, address, lines);
    }
  }
  // Neither the password nor the name reaches the log: a name field is
  // where a password is typed by mistake.
  WriteLines(lines);
}

void LoginThrottle::Succeeded(const std::string& address, std::string_view name, int64_t now_ms) {
  std::lock_guard lock(mutex_);
  Trust(address, now_ms);
  // A shared row is not ended: one newcomer's own password ends no other's
  // guessing, and one name's none of another's.
  if (Address* a = Find(address)) {
    a->run.failures = 0;
    if (Run* own = OwnNameRun(*a, name)) own->failures = 0;
  }
}

void LoginThrottle::Tick(int64_t now_ms) {
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    EndLogPeriod(now_ms, lines);
  }
  WriteLines(lines);
}

bool LoginThrottle::Quiet(const Run& run, int64_t now_ms) const {
  return now_ms - run.last_failure > limits_.hold_ms && now_ms >= run.held_until;
}

void LoginThrottle::Count(Run& run, int64_t now_ms) const {
  // A pause longer than a hold ends the row, as a hold does.
  if (now_ms - run.last_failure > limits_.hold_ms) run.failures = 0;
  run.last_failure = now_ms;
  if (++run.failures >= limits_.free_failures) {
    run.failures = 0;
    run.held_until = now_ms + limits_.hold_ms;
  }
}

LoginThrottle::Address* LoginThrottle::Find(const std::string& address) {
  const auto it = addresses_.find(address);
  return it == addresses_.end() ? nullptr : &it->second;
}

// Room for one more address: the table is not full, or its oldest address has
// neither a row going nor a hold. Every name's row at an address is over once
// the address's own is.
bool LoginThrottle::HasRoom(int64_t now_ms) const {
  if (addresses_.size() < limits_.max_addresses) return true;
  if (order_.empty()) return false;
  return Quiet(addresses_.find(order_.front())->second.run, now_ms);
}

LoginThrottle::Run* LoginThrottle::SharedRun(const std::string& address, int64_t now_ms) {
  if (HasRoom(now_ms)) return nullptr;
  if (!Trusted(address, now_ms)) return &strangers_;
  // A trusted address takes the place of the oldest untrusted one, row or
  // hold and all: that one's next failure counts among the newcomers, who
  // are held back while a flood lasts. Only trusted rows it leaves be.
  if (order_.empty() || Trusted(order_.front(), now_ms)) return &trusted_strangers_;
  return nullptr;
}

LoginThrottle::Address& LoginThrottle::NewRow(const std::string& address) {
  // The oldest address makes room; what it had not logged yet goes into the
  // count of the others.
  if (addresses_.size() >= limits_.max_addresses && !order_.empty()) {
    const auto oldest = addresses_.find(order_.front());
    LeaveOut(oldest->second.unlogged);
    addresses_.erase(oldest);
    order_.pop_front();
  }
  Address& a = addresses_[address];
  a.place = order_.insert(order_.end(), address);
  return a;
}

LoginThrottle::Run* LoginThrottle::NameRunOf(Address& a, std::string_view name, int64_t now_ms,
                                             bool make) const {
  if (Run* own = OwnNameRun(a, name)) return own;
  const std::string_view key = name.substr(0, limits_.max_name_bytes);
  if (a.names.size() < limits_.names_per_address) {
    if (!make) return nullptr;
    a.names.push_back({std::string(key), Run{}});
    return &a.names.back().run;
  }
  const auto quiet =
      std::ranges::find_if(a.names, [&](const NameRun& n) { return Quiet(n.run, now_ms); });
  if (quiet == a.names.end()) return &a.other_names;
  if (!make) return nullptr;
  *quiet = {std::string(key), Run{}};
  return &quiet->run;
}

LoginThrottle::Run* LoginThrottle::OwnNameRun(Address& a, std::string_view name) const {
  const std::string_view key = name.substr(0, limits_.max_name_bytes);
  const auto it = std::ranges::find(a.names, key, &NameRun::name);
  return it == a.names.end() ? nullptr : &it->run;
}

void LoginThrottle::Trust(const std::string& address, int64_t now_ms) {
  if (limits_.max_trusted == 0) return;
  if (const auto it = trusted_.find(address); it != trusted_.end()) {
    accepted_.splice(accepted_.end(), accepted_, it->second);
    it->second->at_ms = now_ms;
    return;
  }
  // Trust that has run out, or the oldest when the table is full, makes room.
  while (!accepted_.empty() && (trusted_.size() >= limits_.max_trusted ||
                                now_ms - accepted_.front().at_ms > limits_.trusted_ms)) {
    trusted_.erase(accepted_.front().address);
    accepted_.pop_front();
  }
  accepted_.push_back({address, now_ms});
  trusted_.emplace(address, std::prev(accepted_.end()));
}

bool LoginThrottle::Trusted(const std::string& address, int64_t now_ms) const {
  const auto it = trusted_.find(address);
  return it != trusted_.end() && now_ms - it->second->at_ms <= limits_.trusted_ms;
}

void LoginThrottle::LineIfFree(Address& a, const std::string& address, Lines& lines) {
  // An address with a line this period waits for the period's end.
  if (a.line_period == period_) return;
  // Many addresses at once would each write a line: past a few, their
  // failures are counted in one line at the end of the period.
  if (lines_in_period_ < limits_.lines_per_log_period) {
    Line(a, address, lines);
  } else {
    LeaveOut(a.unlogged);
    a.unlogged = 0;
  }
}

void LoginThrottle::Line(Address& a, const std::string& address, Lines& lines) {
  ++lines_in_period_;
  lines.push_back("Неверный пароль ("_w + site_ + "), адрес "_w + address + ": " +
                  std::to_string(a.unlogged));
  a.unlogged = 0;
  a.line_period = period_;
}

void LoginThrottle::EndLogPeriod(int64_t now_ms, Lines& lines) {
  if (!period_started_) {
    period_started_ = true;
    period_start_ = now_ms;
    return;
  }
  if (now_ms - period_start_ < limits_.log_every_ms) return;
  ++period_;
  lines_in_period_ = 0;
  period_start_ = now_ms;
  // What came since an address's line of the period just over goes out now,
  // as that address's line of the new period while their share lasts, or
  // in the count.
  for (auto& [address, a] : addresses_) {
    if (a.unlogged > 0) LineIfFree(a, address, lines);
  }
  if (left_out_ > 0)
    lines.push_back("Неверный пароль ("_w + site_ + "), другие адреса: "_w +
                    std::to_string(left_out_));
  left_out_ = 0;
}

}  // namespace web
