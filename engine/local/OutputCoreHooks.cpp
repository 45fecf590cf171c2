// The port section's operations that hand a local device's periodic work and reachability reactions to its
// outputs and pipes.
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/local/LocalSections.h"
#include "engine/core/VESKCore.h"

void CLocalPortSection::FlushLocalDeviceOutputs(CLocalDevice* device)
{
    (void)Output::ForEachFlush(device->GetOutputs()); // each output keeps what it could not send
}

void CLocalPortSection::UpdateLocalDeviceOutputsReady(CLocalDevice* device)
{
    Output::ForEachUpdateReadyState(device->GetOutputs());
}

uint32_t CLocalPortSection::CombinedOutputFlags(CLocalDevice* device)
{
    return Output::CombinedFlags(device->GetOutputs());
}

// Both lists of the outputs without class 0x1000000 or 0x10000: what the setup records count.
uint16_t CLocalPortSection::TotalOutputDestinations(CLocalDevice* device)
{
    return Output::CountSetupRecords(device->GetOutputs());
}

void CLocalPortSection::SweepOutputs(CLocalDevice* device) { Output::ForEachSweep(device->GetOutputs()); }

void CLocalPortSection::ReportOutputControllerChanges(CLocalDevice* device)
{
    Output::ForEachReportControllerChanges(device->GetOutputs(), device);
}

void CLocalPortSection::PortsDeviceReachable(CLocalDevice* device, const ZVNS::DeviceID& peer, bool announce)
{
    Output::ForEachDeviceReachable(device->GetOutputs(), peer, announce);
    Pipe::ForEachDeviceReachable(device->GetPipes(), peer);
}

void CLocalPortSection::PortsDeviceProbing(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    Output::ForEachDeviceProbing(device->GetOutputs(), peer);
    Pipe::ForEachDeviceProbing(device->GetPipes(), peer);
}
