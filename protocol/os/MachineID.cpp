#include "protocol/os/MachineID.h"

#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "protocol/os/Registry.h"
#include "protocol/wire/WireCodec.h"

namespace ZVG {

namespace {

constexpr unsigned kMachineIDSize = 4;

} // namespace

uint32_t FoldUuidToMachineID(const uint8_t (&uuid)[ZPlatform::kUuidSize])
{
    uint8_t folded[kMachineIDSize] = {};
    for (unsigned i = 0; i < ZPlatform::kUuidSize; ++i)
        folded[i % kMachineIDSize] = uint8_t(folded[i % kMachineIDSize] + uuid[i]);
    return LoadU32(folded);
}

uint32_t GetMachineID()
{
    return GetMachineID([](uint8_t (&uuid)[ZPlatform::kUuidSize]) { return ZPlatform::CreateUuid(uuid); });
}

uint32_t GetMachineID(const UuidCreator& createUuid)
{
    DWORD id = 0;
    if (RegReadDword(id, kServiceRegistryKey, kMachineIDValue))
        return id;

    uint8_t uuid[ZPlatform::kUuidSize];
    if (!createUuid || !createUuid(uuid))
        return 0;
    id = FoldUuidToMachineID(uuid);

    // Both cores ask at start, possibly at the same moment: create-if-missing under the store's
    // lock, so that the loser adopts the winner's identifier instead of overwriting it.
    uint8_t bytes[kMachineIDSize];
    StoreU32(bytes, id);
    ZPlatform::CSettingsStore store(ZPlatform::GetRegistryFolder());
    ZPlatform::SSettingValue existing;
    int rc = store.CreateValue(kServiceRegistryKey, kMachineIDValue, ZPlatform::kSettingDword, bytes, sizeof bytes,
                               existing);
    if (rc == ZPlatform::kSettingsExists) {
        if (existing.type == ZPlatform::kSettingDword && existing.data.size() == kMachineIDSize)
            return LoadU32(existing.data.data());
        // A value of the wrong shape is no identifier: replace it, as a plain write would. A failed
        // write leaves this run its identifier all the same (below).
        (void)store.WriteValue(kServiceRegistryKey, kMachineIDValue, ZPlatform::kSettingDword, bytes, sizeof bytes);
    }
    // A store that cannot be written still gives this run an identifier.
    return id;
}

} // namespace ZVG
