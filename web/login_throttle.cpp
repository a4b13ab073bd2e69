#include "web/login_throttle.h"

#include <utility>

#include "core/service_log.h"
#include "platform/cp1251.h"

namespace web {

bool LoginThrottle::HeldBack(const std::string& address, int64_t now_ms) {
  std::string line;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return false;
    held = now_ms < it->second.held_until;
    // A guesser held back goes on sending: the failures of the last
    // minute reach the log even if none of its passwords is looked at.
    line = DueLine(it->second, address, now_ms);
  }
  if (!line.empty()) core::WriteLog(line, core::kServiceLogName);
  return held;
}

std::string LoginThrottle::DueLine(Address& a, const std::string& address, int64_t now_ms) const {
  if (a.unlogged == 0 || (a.ever_logged && now_ms - a.logged_at < limits_.log_every_ms)) return {};
  std::string line =
      "Неверный пароль ("_w + site_ + "), адрес "_w + address + ": " + std::to_string(a.unlogged);
  a.unlogged = 0;
  a.logged_at = now_ms;
  a.ever_logged = true;
  return line;
}

void LoginThrottle::Failed(const std::string& address, int64_t now_ms) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (addresses_.size() >= limits_.max_addresses && !addresses_.contains(address)) Forget(now_ms);
    // Still full of addresses that guess right now: this one goes untracked
    // rather than the memory growing.
    if (addresses_.size() >= limits_.max_addresses && !addresses_.contains(address)) return;
    Address& a = addresses_[address];
    a.last_failure = now_ms;
    ++a.unlogged;
    if (++a.failures >= limits_.free_failures) {
      a.failures = 0;
      a.held_until = now_ms + limits_.hold_ms;
    }
    line = DueLine(a, address, now_ms);
  }
  // The password itself never reaches the log.
  if (!line.empty()) core::WriteLog(line, core::kServiceLogName);
}

// Addresses neither held back nor failed within a log period are let go.
void LoginThrottle::Forget(int64_t now_ms) {
  std::erase_if(addresses_, [&](const auto& entry) {
    const Address& a = entry.second;
    return now_ms >= a.held_until && now_ms - a.last_failure >= limits_.log_every_ms;
  });
}

}  // namespace web
