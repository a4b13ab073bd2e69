#pragma once

#include "core/connection_queries.h"

// The read-only connection queries of the Modbus slave and the IEC-104
// station, as the configuration site reads them.

namespace service {

core::connection_queries::Table ServiceConnectionQueries();

// Registers ServiceConnectionQueries and seals the table. Runs once per
// process, before the first thread of the service; later calls do nothing.
void ComposeConnectionQueries();

}  // namespace service
