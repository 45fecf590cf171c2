#pragma once
// The core's remote-device section: the table of proxies, made on first use and let go when its
// last proxy leaves, the operations that hand out proxies, and the receivers through which the
// dispatch and the notifications keep the table current.
#include <memory>

#include "engine/core/EngineSections.h"

class CRemoteDeviceSection final : public IRemoteDeviceSection {
public:
    explicit CRemoteDeviceSection(CVESKCore& core);
    ~CRemoteDeviceSection() override;
    CRemoteDeviceSection(const CRemoteDeviceSection&) = delete;
    CRemoteDeviceSection& operator=(const CRemoteDeviceSection&) = delete;

    CRemoteDeviceTable* GetTable() override;
    CRemoteDeviceTable* PeekTable() override { return m_table.get(); }
    void FreeTableIfEmpty() override;
    RemoteDevice* GetRemoteDevice(const ZVNS::DeviceID& device,
                                  ZVNS::IRemoteDevice_NotificationHandler* handler) override;
    RemoteDevice* GetRemoteDeviceForEndpoint(const ZVNS::Endpoint& endpoint, bool output,
                                             ZVNS::IRemoteDevice_NotificationHandler2* handler) override;
    RemoteDevice* GetRemoteDeviceOfObject(CLocalDevice* device) override;
    bool HasPendingWork() override;
    void MarkAllForCheck() override;
    void MarkForCheck(uint16_t major, uint16_t minor) override;
    void MarkReachable(const ZVNS::DeviceID& device) override;
    void MarkUnreachable(const ZVNS::DeviceID& device) override;
    void UpdateFromDeclaration(ZVG::CZVMessage_Generic* message) override;
    void IdentityChanged(const ZVNS::DeviceID& previous, const ZVNS::DeviceID& identity) override;
    RemoteDevice* TakeForDeclaration(const ZVG::CZVMessage_SM_DeviceDeclarationXXX& declaration) override;
    void Release(RemoteDevice* device) override;
    void RunMaintenance() override;

private:
    CVESKCore& m_core;
    std::unique_ptr<CRemoteDeviceTable> m_table;
};
