#pragma once

// The end of a connection that was answered while its peer may still send.

namespace web {

// Ends a connection whose peer may still be sending: our side first, then
// whatever arrives is thrown away until the peer closes or the time is up.
void Linger(int sock);

}  // namespace web
