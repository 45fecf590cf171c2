// Receivers of the connection and the dispatch that belong to services not built yet (local-device
// ports and parameters, peer reachability, the remote-device table, the service dispatcher,
// application messages and the diagnostics answer). Each does nothing until its service takes
// it over: that service deletes the body here and defines it in its own file.
#include "engine/VESKCore.h"

// Local devices: aggregates, peer tables, periodic work, identity, parameter and output flushes.
void CVESKCore::FlushLocalDeviceInputs(CLocalDevice*) {}
bool CVESKCore::ChangeLocalSerial(CLocalDevice*, uint32_t) { return false; }

// Delivery to local devices, the service dispatcher and the watch list.
void CVESKCore::DispatchServiceTask(CLocalDevice*, ZVG::CZVMessage_Generic*, const ZVNS::Endpoint&) {}
void CVESKCore::StartBroadcastServiceTask(CLocalDevice*, ZVG::CZVMessage_Generic*, const ZVNS::Endpoint&) {}
void CVESKCore::OnServiceMessage(CLocalDevice*, const ZVNS::Endpoint&, const ZVNS::Endpoint&, ZVG::CZVMessage_Generic*)
{
}
bool CVESKCore::RegisterWatcher(const ZVNS::Endpoint&, uint16_t) { return false; }
void CVESKCore::MarkDevicesForWatchers() {}



// Local-device ports.
void CVESKCore::SweepPipes(CLocalDevice*) {}
void CVESKCore::SendCoreChangeNotice(CLocalDevice*, uint32_t, uint16_t, uint16_t) {}
void CVESKCore::RefreshDeviceLearning(CLocalDevice*) {}
