/*
 * Binds a T104Server link to an accepted connection's transport and writes its output there. An
 * APDU is written only while the transport reports connected, and each write is followed by a
 * short pause. A send that passes the first check starts the t1 response timer and counts its
 * length. The disconnect clears the link state, closes a transport that is still connected and
 * shifts the send buffer.
 */
#include "iec104/server104.h"

#include <string>

#include "platform/clock.h"

namespace iec104 {

void T104Server::AttachSocket(LinkTransport* connection, std::string_view peer_ip, int peer_port) {
  socketRemote_.store(connection);
  // The peer's address and port, joined by '=' inside doubled quotes and padded with spaces.
  PeerText = " \"\"" + std::string(peer_ip) + "=" + std::to_string(peer_port) + "\"\" ";
}

bool T104Server::Connected() const {
  const LinkTransport* connection = socketRemote_.load();
  return connection != nullptr && connection->IsConnected();
}

bool T104Server::SendToSocket(const T104APDU& apdu) {
  if (!Connected()) return false;
  LinkTransport* connection = socketRemote_.load();
  if (connection == nullptr) return false;
  if (connection->IsConnected()) {
    // A failed write is found out by the peer's missing acknowledgement.
    connection->Send(apdu.View());
    platform::SleepMs(kPauseAfterWriteMs);
  }
  t1_Response.Start();
  Traffic.Add(apdu.Len);
  return true;
}

void T104Server::SendToSocket_string(std::string_view text) {
  platform::SleepMs(kPauseBeforeTextMs);
  LinkTransport* connection = socketRemote_.load();
  if (connection == nullptr || !connection->IsConnected()) return;
  connection->Send({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void T104Server::FlushToSocket() {
  if (LinkTransport* connection = socketRemote_.load()) connection->Flush();
}

void T104Server::DoOnDisconnect() {
  ClearLink();
  if (Connected()) socketRemote_.load()->Close();
  s_APDUBuf.Shift(false);
}

}  // namespace iec104
