// Connection to the network manager: seam of the core. Until the connection services are built
// the core stays unconnected; this file is then replaced by theirs.
#include "engine/VESKCore.h"

int CVESKCore::Connect()
{
    CVESKCoreLock frame(*this);
    return kVESKResultNotSent;
}

int CVESKCore::Disconnect()
{
    CVESKCoreLock frame(*this);
    return kVESKResultOK;
}

void CVESKCore::RedeclareLocalDevices() {}

void CVESKCore::HandleLinkLost() { m_connectionState = kConnectionLost; }

bool CVESKCore::StepNetworkState() { return false; }

void CVESKCore::CheckLearningExpiry(uint32_t) {}

void CVESKCore::RunDeviceSweep(uint32_t) {}

bool CVESKCore::RunDevicePass(uint32_t) { return false; }

void CVESKCore::FlushDeviceOutputs() {}
