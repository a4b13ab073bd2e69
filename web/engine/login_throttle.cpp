#include "web/engine/login_throttle.h"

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

bool LoginThrottle::HeldBack(const std::string& address, int64_t now_ms) {
  Lines lines;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    EndLogPeriod(now_ms, lines);
    if (const auto it = addresses_.find(address); it != addresses_.end()) {
      held = now_ms < it->second.held_until;
      // A guesser held back goes on sending: the failures of the last
      // minute reach the log even if none of its passwords is looked at.
      DueLine(it->second, address, now_ms, lines);
    } else {
      held = now_ms < strangers_.held_until && !HasRoom(now_ms);
    }
  }
  WriteLines(lines);
  return held;
}

void LoginThrottle::Failed(const std::string& address, int64_t now_ms) {
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    EndLogPeriod(now_ms, lines);
    Address& a = RowOf(address, now_ms);
    CountFailure(a, now_ms);
    if (&a == &strangers_) {
      LeaveOut(1);
    } else {
      order_.splice(order_.end(), order_, a.place);
      ++a.unlogged;
      DueLine(a, address, now_ms, lines);
    }
  }
  // The password itself never reaches the log.
  WriteLines(lines);
}

void LoginThrottle::Succeeded(const std::string& address, int64_t now_ms) {
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    EndLogPeriod(now_ms, lines);
    // The strangers' row is shared: one stranger's own password ends no
    // other's guessing.
    if (const auto it = addresses_.find(address); it != addresses_.end()) it->second.failures = 0;
  }
  WriteLines(lines);
}

LoginThrottle::Address& LoginThrottle::RowOf(const std::string& address, int64_t now_ms) {
  if (const auto it = addresses_.find(address); it != addresses_.end()) return it->second;
  if (!HasRoom(now_ms)) return strangers_;
  // The longest quiet address makes room; its row is over anyway, and what
  // it had not logged yet goes into the count of the others.
  if (addresses_.size() >= limits_.max_addresses) {
    const auto oldest = addresses_.find(order_.front());
    LeaveOut(oldest->second.unlogged);
    addresses_.erase(oldest);
    order_.pop_front();
  }
  Address& a = addresses_[address];
  a.place = order_.insert(order_.end(), address);
  return a;
}

// Room for one more address: the table is not full, or its oldest address has
// neither a row going nor a hold.
bool LoginThrottle::HasRoom(int64_t now_ms) const {
  if (addresses_.size() < limits_.max_addresses) return true;
  if (order_.empty()) return false;
  return Quiet(addresses_.find(order_.front())->second, now_ms);
}

bool LoginThrottle::Quiet(const Address& a, int64_t now_ms) const {
  return now_ms - a.last_failure > limits_.hold_ms && now_ms >= a.held_until;
}

void LoginThrottle::CountFailure(Address& a, int64_t now_ms) const {
  // A pause longer than a hold ends the row, as a hold does.
  if (now_ms - a.last_failure > limits_.hold_ms) a.failures = 0;
  a.last_failure = now_ms;
  if (++a.failures >= limits_.free_failures) {
    a.failures = 0;
    a.held_until = now_ms + limits_.hold_ms;
  }
}

void LoginThrottle::DueLine(Address& a, const std::string& address, int64_t now_ms, Lines& lines) {
  if (a.unlogged == 0 || (a.ever_logged && now_ms - a.logged_at < limits_.log_every_ms)) return;
  // Many addresses at once would each write a line: past a few, their
  // failures are counted in one line at the end of the period.
  if (lines_in_period_ < limits_.lines_per_log_period) {
    ++lines_in_period_;
    lines.push_back("Неверный пароль ("_w + site_ + "), адрес "_w + address + ": " +
                    std::to_string(a.unlogged));
  } else {
    LeaveOut(a.unlogged);
  }
  a.unlogged = 0;
  a.logged_at = now_ms;
  a.ever_logged = true;
}

void LoginThrottle::EndLogPeriod(int64_t now_ms, Lines& lines) {
  if (!period_started_) {
    period_started_ = true;
    period_start_ = now_ms;
    return;
  }
  if (now_ms - period_start_ < limits_.log_every_ms) return;
  if (left_out_ > 0)
    lines.push_back("Неверный пароль ("_w + site_ + "), другие адреса: "_w +
                    std::to_string(left_out_));
  left_out_ = 0;
  lines_in_period_ = 0;
  period_start_ = now_ms;
}

}  // namespace web
