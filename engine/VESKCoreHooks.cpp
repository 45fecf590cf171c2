// Receivers of the connection and the dispatch that belong to services not built yet (local-device
// ports and parameters, peer reachability, the remote-device table, the service dispatcher,
// application messages and the diagnostics answer). Each does nothing until its service takes
// it over: that service deletes the body here and defines it in its own file.
#include "engine/VESKCore.h"

// Remote-device table.
bool CVESKCore::HasPendingRemoteWork() { return false; }
void CVESKCore::MarkRemoteDevicesForCheck() {}
void CVESKCore::RemoteDevicesMarkReachable(const ZVNS::DeviceID&) {}
void CVESKCore::RemoteDevicesMarkUnreachable(const ZVNS::DeviceID&) {}
void CVESKCore::RemoteDevicesUpdateFromDeclaration(ZVG::CZVMessage_Generic*) {}
void CVESKCore::RemoteDevicesIdentityChanged(const ZVNS::DeviceID&, const ZVNS::DeviceID&) {}

// Local devices: aggregates, peer tables, periodic work, identity, parameter and output flushes.
void CVESKCore::RecomputeAggregates(CLocalDevice*) {}
void CVESKCore::ResetPeerTables(CLocalDevice*) {}
bool CVESKCore::TickLocalDevice(CLocalDevice*, uint32_t) { return false; }
void CVESKCore::FlushLocalDeviceInputs(CLocalDevice*) {}
void CVESKCore::FlushLocalDeviceOutputs(CLocalDevice*) {}
bool CVESKCore::ChangeLocalSerial(CLocalDevice*, uint32_t) { return false; }
bool CVESKCore::TakePendingChanges(CLocalDevice*, uint8_t) { return false; }

// Delivery to local devices, the service dispatcher and the watch list.
void CVESKCore::DeliverParameterMessage(CLocalDevice*, ZVG::CPacket&, uint16_t) {}
void CVESKCore::DeliverToInputs(CLocalDevice*, ZVG::CPacket&, uint16_t) {}
void CVESKCore::DispatchServiceTask(CLocalDevice*, ZVG::CZVMessage_Generic*, const ZVNS::Endpoint&) {}
void CVESKCore::StartBroadcastServiceTask(CLocalDevice*, ZVG::CZVMessage_Generic*, const ZVNS::Endpoint&) {}
void CVESKCore::OnServiceMessage(CLocalDevice*, const ZVNS::Endpoint&, const ZVNS::Endpoint&, ZVG::CZVMessage_Generic*)
{
}
bool CVESKCore::RegisterWatcher(const ZVNS::Endpoint&, uint16_t) { return false; }
void CVESKCore::MarkDevicesForWatchers() {}

// Peer reachability of the local devices.
void CVESKCore::MarkPeerReachable(const ZVNS::DeviceID&, bool) {}
void CVESKCore::MarkPeerForProbe(const ZVNS::DeviceID&) {}

// Application messages and the diagnostics answer.
void CVESKCore::OnDiagnosticsMessage(ZVG::CPacket&, ZVG::CZVMessage_Generic*) {}
void CVESKCore::DeliverApplicationMessage(ZVG::CPacket&, ZVG::CZVMessage_Generic*, uint8_t) {}
