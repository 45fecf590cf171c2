// Receivers of the connection and the dispatch that belong to services not built yet (local-device
// ports and parameters, peer reachability, the remote-device table, the service dispatcher,
// application messages and the diagnostics answer). Each does nothing until its service takes
// it over: that service deletes the body here and defines it in its own file.
#include "engine/VESKCore.h"

// Local devices: aggregates, peer tables, periodic work, identity, parameter and output flushes.

// Local-device ports.

