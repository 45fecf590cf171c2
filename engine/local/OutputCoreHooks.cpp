// The core's receivers that hand a local device's periodic work and reachability reactions to its
// outputs and pipes.
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/Pipe.h"
#include "engine/core/VESKCore.h"

void CVESKCore::FlushLocalDeviceOutputs(CLocalDevice* device) { (void)Output::ForEachFlush(device->GetOutputs()); }  // each output keeps what it could not send

void CVESKCore::UpdateLocalDeviceOutputsReady(CLocalDevice* device)
{
    Output::ForEachUpdateReadyState(device->GetOutputs());
}

uint32_t CVESKCore::CombinedOutputFlags(CLocalDevice* device) { return Output::CombinedFlags(device->GetOutputs()); }

// Both lists of the outputs without class 0x1000000 or 0x10000: what the setup records count.
uint16_t CVESKCore::TotalOutputDestinations(CLocalDevice* device)
{
    return Output::CountSetupRecords(device->GetOutputs());
}

void CVESKCore::SweepOutputs(CLocalDevice* device) { Output::ForEachSweep(device->GetOutputs()); }

void CVESKCore::ReportOutputControllerChanges(CLocalDevice* device)
{
    Output::ForEachReportControllerChanges(device->GetOutputs(), device);
}

void CVESKCore::PortsDeviceReachable(CLocalDevice* device, const ZVNS::DeviceID& peer, bool announce)
{
    Output::ForEachDeviceReachable(device->GetOutputs(), peer, announce);
    Pipe::ForEachDeviceReachable(device->GetPipes(), peer);
}

void CVESKCore::PortsDeviceProbing(CLocalDevice* device, const ZVNS::DeviceID& peer)
{
    Output::ForEachDeviceProbing(device->GetOutputs(), peer);
    Pipe::ForEachDeviceProbing(device->GetPipes(), peer);
}
