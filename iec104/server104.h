#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "iec104/link_transport.h"
#include "iec104/subj104.h"

namespace iec104 {

// One link of the station's listener: the protocol state over an accepted
// connection. The link never owns its connection.
class T104Server final : public TSubj104 {
 public:
  // Every APDU written is followed by this pause, which paces a link's output.
  static constexpr int64_t kPauseAfterWriteMs = 2;
  static constexpr int64_t kPauseBeforeTextMs = 1;

  explicit T104Server(const TPrmn& params) : TSubj104(params) {}

  void AttachSocket(LinkTransport* connection, std::string_view peer_ip, int peer_port);
  // The station forgets the connection when its disconnect event arrives.
  void DetachSocket() { socketRemote_.store(nullptr); }
  LinkTransport* socketRemote() const { return socketRemote_.load(); }

  bool Connected() const override;
  bool SendToSocket(const T104APDU& apdu) override;
  void SendToSocket_string(std::string_view text) override;
  void DoOnDisconnect() override;
  void FlushToSocket() override;

  // Held by the station while it passes received bytes through the link.
  std::mutex ReceiveLock;

 private:
  std::atomic<LinkTransport*> socketRemote_{nullptr};
};

}  // namespace iec104
