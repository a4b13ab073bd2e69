#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

// A client that sends exactly the bytes a test gives it, as a hostile peer
// would, and reads one reply as it comes off the wire.

namespace web_testing {

struct RawReply {
  int status = 0;                              // 0: no reply
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;    // the server closed the connection after the reply
  double seconds = 0;     // from the first byte sent to the end of the reply's head
  size_t sent_bytes = 0;  // how much of the request the server took
  std::string Header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A connection to the server's loopback port from the given address;
// receive_bytes: the size of its receive buffer (0: the system's). -1 when
// it cannot be made.
int ConnectFrom(const char* source_ip, int port, int receive_bytes = 0);

// Sends the request (as much of it as the server takes) and reads the reply
// and whether the connection then ends.
RawReply Exchange(int port, const std::string& request, int wait_s = 20);
// The same from another loopback address of this machine ("127.0.0.2").
RawReply ExchangeFrom(const char* source_ip, int port, const std::string& request, int wait_s = 20);

// Opens `count` connections from source_ip, each sending the request, and
// leaves them open, never reading: the caller closes them.
std::vector<int> SendAndHold(const char* source_ip, int port, const std::string& request,
                             int count);
// The same with a receive buffer of 4 KB each: a peer that reads its reply
// slowly (the caller reads them) holds the server's sending as long as it
// can.
std::vector<int> SlowReaders(const char* source_ip, int port, const std::string& request,
                             int count);
// The status of the reply that arrives on a held connection within wait_s
// (0: none).
int StatusOn(int fd, int wait_s);

// A request that the server refuses and answers by ending its connection.
struct HeldRefusal {
  const char* name;
  int wrong_passwords_first;  // wrong passwords sent from 127.0.0.1 before it
  std::string request;
  int status;  // what the refused peers get
};
// For each case: its wrong passwords (`wrong`), then 200 peers from
// 127.0.0.1 that send its request at once and never close; within 5 s each
// must have the case's status, or, beyond the server's connection_cap, have
// been turned away unanswered; then `right` from 127.0.0.2 must get 200
// within half a second beside them: no refusal holds a worker.
void ExpectRefusalsHoldNoWorker(int port, int connection_cap, std::span<const HeldRefusal> cases,
                                const std::string& wrong, const std::string& right);

// Resident memory of this process, in bytes.
size_t ResidentBytes();

// A Range header value of n ranges, each the whole document.
std::string ManyRanges(int n);

}  // namespace web_testing
