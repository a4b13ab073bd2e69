#pragma once

#include <cstdint>

// The web subsystem: the owner of the two HTTP servers (the configuration
// and diagnostic site, and the operator HMI). The one header the rest of the
// service uses.

namespace web {

// Creates the owner object and both servers, not listening. Once per process;
// a second call does nothing.
void CreateScadaObj();

// Prepares the mimic schemes of the loaded project for the HMI pages; once,
// before the HMI server starts.
void PrepareSchemes();

// Start and stop of the configuration site and of the HMI server; each does
// nothing while its enable setting is off. A start throws when the port
// cannot be opened.
void Start_WebServ();
void Start_WebServ_main();
void Stop_WebServ();
void Stop_WebServ_main();

// ---- Read-only queries.
// The port the configuration site or the HMI server listens on; 0 while it
// does not listen.
int32_t WebServListenPort();
int32_t WebServMainListenPort();

}  // namespace web
