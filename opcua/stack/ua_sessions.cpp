/*
 * Keeps every session of one server in a map keyed by its token, guarded by the registry lock,
 * next to atomic counters of subscriptions and monitored items that are checked against the
 * server's budget. Closing a session marks it closed and clears its waiting Publish requests,
 * continuation points and subscriptions, giving their budget back. Add and Sweep close and erase
 * sessions that have no channel. Wherever a method holds both locks, it takes the registry lock
 * first and a session's lock inside it.
 */
#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_session.h"

namespace opcua {

bool SessionRegistry::Add(const std::shared_ptr<Session>& session, int64_t now_ms) {
  std::lock_guard guard(lock_);
  // When full, Add evicts the channel-less session with the oldest last request. For example, with
  // the budget at 100 and two detached sessions last seen at 5000 and 9000, the one at 5000 is
  // closed and erased.
  if (sessions_.size() >= budget_.sessions) {
    // A session left behind by a lost connection waits for its client to
    // come back; a new client has the better claim to its room.
    std::shared_ptr<Session> idlest;
    int64_t idlest_since = 0;
    for (const auto& [key, s] : sessions_) {
      std::lock_guard session_guard(s->lock);
      if (s->channel != nullptr) continue;
      if (!idlest || s->last_request_ms < idlest_since) {
        idlest = s;
        idlest_since = s->last_request_ms;
      }
    }
    // Every session is still on a channel: the new one is refused and nothing changes.
    if (!idlest) return false;
    {
      std::lock_guard session_guard(idlest->lock);
      CloseLocked(*idlest);
    }
    // Erased after its lock is released; any other holder of its shared_ptr keeps the object and
    // sees it closed.
    sessions_.erase(NodeKey(idlest->token));
  }
  // The new session counts as idle from now, so Sweep and any later eviction measure its time-out
  // from here.
  session->last_request_ms = now_ms;
  sessions_[NodeKey(session->token)] = session;
  return true;
}

std::shared_ptr<Session> SessionRegistry::Find(const NodeId& token) const {
  std::lock_guard guard(lock_);
  const auto it = sessions_.find(NodeKey(token));
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionRegistry::Remove(const Session& session) {
  std::lock_guard guard(lock_);
  const auto it = sessions_.find(NodeKey(session.token));
  // Erases only when the entry is this very object, so a stale session never removes a newer one
  // registered under the same token.
  if (it != sessions_.end() && it->second.get() == &session) sessions_.erase(it);
}

std::vector<std::shared_ptr<Session>> SessionRegistry::All() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  for (const auto& [key, s] : sessions_) all.push_back(s);
  return all;
}

size_t SessionRegistry::Sessions() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

void SessionRegistry::Sweep(int64_t now_ms) {
  std::lock_guard guard(lock_);
  // A session on a channel is kept whatever its time-out. One without a channel is closed once
  // TimedOut holds, e.g. a time-out of 10000 with its last request at 1000 closes it at a Sweep
  // from 11000 on.
  std::erase_if(sessions_, [&](const auto& entry) {
    Session& s = *entry.second;
    std::lock_guard session_guard(s.lock);
    if (s.channel != nullptr || !s.TimedOut(now_ms)) return false;
    CloseLocked(s);
    return true;
  });
}

bool SessionRegistry::TakeSubscription() {
  // The slot is reserved by the atomic add, and the value before it decides. With the budget at
  // 1000 and 1000 taken, fetch_add returns 1000, so the count goes to 1001 and straight back.
  if (subscriptions_.fetch_add(1) < budget_.subscriptions) return true;
  subscriptions_.fetch_sub(1);
  return false;
}

bool SessionRegistry::TakeMonitoredItem() {
  if (monitored_items_.fetch_add(1) < budget_.monitored_items) return true;
  monitored_items_.fetch_sub(1);
  return false;
}

// Clears the map, so a second call for the same session gives nothing back twice.
void SessionRegistry::ReleaseSubscriptions(Session& session) {
  for (const auto& [id, sub] : session.subscriptions) {
    ReleaseMonitoredItems(sub.items.size());
    ReleaseSubscription();
  }
  session.subscriptions.clear();
}

void SessionRegistry::CloseLocked(Session& session) {
  session.closed = true;
  // Waiting Publish requests are dropped here with no answer written.
  session.publishes.clear();
  session.continuations.clear();
  ReleaseSubscriptions(session);
}

}  // namespace opcua
