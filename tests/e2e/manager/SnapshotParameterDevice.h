#pragma once
// A program's device for the snapshot tests: its parameters are its application data, which it
// collects and restores itself; the routing of its outputs it leaves to the engine.
#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Parameter.h"
#include "manager/views/snapshot/SnapshotFile.h"

namespace ZSnapshotE2E {

constexpr uint16_t kProgramMinor = 43;
constexpr uint8_t kOrder = 3;

// A program's device whose parameters are its application data: one little-endian u16 a
// parameter, in creation order. It answers collect and restore requests of that kind itself.
class ParameterDevice : public ZVNS::IBaseLocalDevice_SnapshotNotificationHandler {
public:
    ParameterDevice(CVESKCore& core, uint32_t serial, const char* name, const std::vector<const char*>& parameters)
    {
        CVESKCoreLock lock(core);
        // Owning its setup data is what makes the device one that can be saved.
        device = core.CreateLocalDevice(kProgramMinor, serial, kIdentityPolicyFixed, false, kDeviceFlagOwnSetupData,
                                        ZVNS::UTF8String(name));
        if (!device)
            return;
        device->SetSnapshotNotificationHandler(this);
        Input* input = device->CreateInput(0, ZVNS::UTF8String("Sound"), ZVNS::SectionID());
        if (!input)
            return;
        uint16_t number = 1;
        for (const char* p : parameters)
            if (CParameter* parameter = input->CreateValueParameter(ZVNS::UTF8String(p), number++, nullptr, 0, 127, 0))
                this->parameters.push_back(parameter);
    }

    // The engine's lock is taken by the parameter operations themselves.
    void Set(const std::vector<uint16_t>& values)
    {
        for (size_t i = 0; i < parameters.size() && i < values.size(); ++i)
            parameters[i]->SetValue(0, values[i]);
    }
    std::vector<uint16_t> Values()
    {
        std::vector<uint16_t> v;
        for (CParameter* p : parameters)
            v.push_back(p->GetValue(0));
        return v;
    }
    std::vector<uint8_t> Encode()
    {
        std::vector<uint8_t> bytes;
        for (uint16_t v : Values()) {
            bytes.push_back(uint8_t(v));
            bytes.push_back(uint8_t(v >> 8));
        }
        return bytes;
    }

    bool OnCollectSnapshotData(CLocalDevice* d, uint32_t taskId, uint8_t mode, uint32_t, uint32_t offset,
                               uint16_t maximum) override
    {
        if (mode != kSnapshotKindApplication)
            return false;
        const std::vector<uint8_t> bytes = Encode();
        const uint32_t from = std::min<uint32_t>(offset, uint32_t(bytes.size()));
        const uint16_t length = uint16_t(std::min<size_t>(bytes.size() - from, maximum));
        // The outcome shows in what the test checks next.
        (void)d->CollectSnapshotDataReply(taskId, kOrder, offset, length, from + length >= bytes.size(), bytes.data() + from);
        return true;
    }
    bool OnRestoreSnapshotData(CLocalDevice* d, uint32_t taskId, uint8_t mode, uint32_t, uint32_t offset,
                               uint16_t length, bool last, const uint8_t* data) override
    {
        if (mode != kSnapshotKindApplication)
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        if (offset == 0)
            incoming.clear();
        if (data && offset == incoming.size())
            incoming.insert(incoming.end(), data, data + length);
        if (last) {
            ++restores;
            for (size_t i = 0; i < parameters.size() && 2 * i + 1 < incoming.size(); ++i)
                parameters[i]->SetValue(0, uint16_t(incoming[2 * i] | (incoming[2 * i + 1] << 8)));
        }
        // The outcome shows in what the test checks next.
        (void)d->RestoreSnapshotDataReply(taskId, 0, offset + length);
        return true;
    }
    int Restores()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return restores;
    }

    CLocalDevice* device = nullptr;
    std::vector<CParameter*> parameters;

private:
    std::mutex mutex;
    std::vector<uint8_t> incoming;
    int restores = 0;
};

} // namespace ZSnapshotE2E
