#pragma once
// Device search: the engine's search tasks over the network manager's device table, the find
// cursor a search result leaves for the next step, and the handler that hears the results. The
// core's find operations (CVESKCore::FindFirstDevice and friends) start them.
#include <cstdint>

#include "engine/core/VESKObject.h"
#include "protocol/tasks/TaskFindDevice.h"
#include "protocol/wire/ValueTypes.h"

class CVESKCore;
class RemoteDevice;
class CFindCursor;

namespace ZVNS {

// One result per search, with the core lock held. request is the search's request handle (for a
// search of the local devices a temporary record); its user value is FindRequestUserValue. The
// proxy and the cursor are held by the engine only for the call: AddRef what you keep.
class IVESK_RemoteDevice_Find_AsyncReturnHandler {
public:
    virtual void OnFindResult(ZVG::CRequestHandle request, bool found, RemoteDevice* device, CFindCursor* cursor) = 0;
    virtual ~IVESK_RemoteDevice_Find_AsyncReturnHandler() = default;
};

} // namespace ZVNS

// The user value given to the find operation that made the request.
inline uint32_t FindRequestUserValue(const ZVG::CBaseTask* request)
{
    return request ? uint32_t(reinterpret_cast<uintptr_t>(request->GetContext())) : 0;
}
inline uint32_t FindRequestUserValue(const ZVG::CRequestHandle& request) { return FindRequestUserValue(request.Get()); }

// Where a search stopped: the descriptor of the reply (or local match) that produced it, its
// cursor on the device found. Lives without a trash-can handle; reached by pointer only.
class CFindCursor : public CVESKObject {
public:
    static constexpr uint16_t kKind = 0x8002;

    CFindCursor(CVESKCore* core, const ZVG::CDeviceDescriptor& descriptor_)
        : CVESKObject(kOrderOther, kKind, core), descriptor(descriptor_)
    {
    }

    ZVG::CDeviceDescriptor descriptor;
};

// What both engine search tasks keep and how they report.
class CEngineFindRequest {
public:
    CEngineFindRequest(CVESKCore* core, ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler)
        : m_core(core), m_handler(handler)
    {
    }

protected:
    // Each reports once: the handler is cleared by the first report.
    void ReportFound(ZVG::CBaseTask* self, ZVG::CZVMessage_SM_DeviceEnumerationReply* reply);
    void ReportNone(ZVG::CBaseTask* self);
    void DropHandler() { m_handler = nullptr; }

    CVESKCore* m_core;
    ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* m_handler;
};

class CEngineFindFirstTask : public ZVG::CTaskFindFirstDevice, public CEngineFindRequest {
public:
    CEngineFindFirstTask(CVESKCore* core, ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                         uint32_t userValue)
        : CEngineFindRequest(core, handler)
    {
        context = reinterpret_cast<void*>(uintptr_t(userValue));
    }

    void OnDeviceFound(ZVG::CZVMessage_SM_DeviceEnumerationReply* message) override { ReportFound(this, message); }
    void OnEnumerationEnd() override { ReportNone(this); }
    void OnEnd(bool failed) override;
    // The user value again: StartTask takes the context as an argument.
    void* GetUserContext() const { return context; }
};

class CEngineFindNextTask : public ZVG::CTaskFindForeignDevice, public CEngineFindRequest {
public:
    CEngineFindNextTask(CVESKCore* core, ZVNS::IVESK_RemoteDevice_Find_AsyncReturnHandler* handler,
                        uint32_t userValue)
        : CEngineFindRequest(core, handler)
    {
        context = reinterpret_cast<void*>(uintptr_t(userValue));
    }

    void OnDeviceFound(ZVG::CZVMessage_SM_DeviceEnumerationReply* message) override { ReportFound(this, message); }
    void OnEnumerationEnd() override { ReportNone(this); }
    void OnEnd(bool failed) override;
    void* GetUserContext() const { return context; }
};
