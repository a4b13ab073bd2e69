#pragma once

#include <cstdint>

// How many connections each web server holds open at once: what the
// process's limit of open files leaves once the other ports and the
// service's own files have had their share, so that a flood on a web port
// never takes the descriptors those need.

namespace web {

struct ConnectionCaps {
  int hmi = 0;
  int site = 0;
};

// The caps at a soft limit of open files (RLIM_INFINITY or any value beyond
// int64's range: the ceilings).
ConnectionCaps ConnectionCapsFor(uint64_t files_limit);

// The caps at the process's soft limit of open files as it stands now.
ConnectionCaps CurrentConnectionCaps();

}  // namespace web
