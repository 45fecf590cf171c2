#pragma once
// Requests of the service's own application to its network manager about the Ethernet adapter:
// list the adapters, bind one, unbind one. Each is an engine task that carries the engine's root
// device as the asker and reports the core's answer to its handler, under the engine lock.
// A task whose retries run out (or that is cancelled) ends without a call.
#include <cstdint>

#include "protocol/tasks/Task.h"
#include "protocol/wire/Packet.h"
#include "protocol/wire/MessagesLMTray.h"
#include "protocol/wire/UTF8String.h"

class CVESKCore;

namespace ZUZ {

class ITaskTransport_NotificationHandler {
public:
    // ok false (count 0, no entries) when the answer was not the interface list.
    virtual void OnTransportGet(ZVG::CBaseTask* task, bool ok, uint16_t count,
                                const ZVG::CTransportInterface* entries) = 0;
    virtual void OnTransportAdd(ZVG::CBaseTask* task, bool ok,
                                const ZVG::CZVMessage_LM_ZUZTray_AddEthernetInterfaceReply* reply) = 0;
    virtual void OnTransportRemove(ZVG::CBaseTask* task, bool ok) = 0;

protected:
    ~ITaskTransport_NotificationHandler() = default;
};

constexpr uint32_t kTransportGetTimeoutMs = 10000;
constexpr uint32_t kTransportGetRetries = 0;
constexpr uint32_t kTransportChangeTimeoutMs = 2000;
constexpr uint32_t kTransportChangeRetries = 4;

// Shared by the three: the engine, the handler and the report under the engine lock.
class CTaskTransport : public ZVG::CSMTask {
public:
    CTaskTransport(uint16_t requestCode, const char* taskName, uint32_t replyCode, CVESKCore* core,
                   ITaskTransport_NotificationHandler* handler);

    void OnTick(uint32_t) override {}
    void OnEnd(bool) override { m_handler = nullptr; }
    // Builds the request with the current transaction id and sends it; a request that cannot be
    // built ends the task.
    void Send() override;
    // Any reply to the transaction ends the task; the handler hears once, under the engine lock.
    bool OnReply(ZVG::CZVMessage_Generic_Reply_Request* message) override;
    ZVNS::UTF8String GetName() override { return ZVNS::UTF8String(GetTaskName()); }

    // Lists the task on the engine's task manager and lets it go out at once, asking as the
    // engine's root device (the null identifier without one); the request handle, or none when
    // the task cannot be listed (it is deleted then).
    static ZVG::CRequestHandle Launch(CVESKCore* core, CTaskTransport* task, uint32_t timeoutMs, uint32_t retries);

protected:
    virtual bool Build(ZVG::CPacket& frame) = 0;
    // reply: the answer with the expected number and the reply flag, else null.
    virtual void Report(ITaskTransport_NotificationHandler* handler, ZVG::CZVMessage_Generic_Reply_Request* reply) = 0;

    CVESKCore* m_core;
    ZVNS::DeviceID m_asker;

private:
    ITaskTransport_NotificationHandler* m_handler;
    uint32_t m_replyCode;
};

class CTaskTransportGet : public CTaskTransport {
public:
    static constexpr uint16_t kRequestCode = 0x20F0;
    static constexpr const char* kName = "TransportGet";

    CTaskTransportGet(CVESKCore* core, ITaskTransport_NotificationHandler* handler)
        : CTaskTransport(kRequestCode, kName, ZVG::kCodeLM_ZUZTray_GetInterfacesReply, core, handler)
    {
    }

protected:
    bool Build(ZVG::CPacket& frame) override;
    void Report(ITaskTransport_NotificationHandler* handler, ZVG::CZVMessage_Generic_Reply_Request* reply) override;
};

class CTaskTransportAdd : public CTaskTransport {
public:
    static constexpr uint16_t kRequestCode = 0x20F1;
    static constexpr const char* kName = "TransportAdd";

    CTaskTransportAdd(CVESKCore* core, ITaskTransport_NotificationHandler* handler, const ZVNS::UTF8String& adapter)
        : CTaskTransport(kRequestCode, kName, ZVG::kCodeLM_ZUZTray_AddEthernetInterfaceReply, core, handler),
          m_adapter(adapter)
    {
    }
protected:
    bool Build(ZVG::CPacket& frame) override;
    void Report(ITaskTransport_NotificationHandler* handler, ZVG::CZVMessage_Generic_Reply_Request* reply) override;

private:
    ZVNS::UTF8String m_adapter;
};

class CTaskTransportRemove : public CTaskTransport {
public:
    static constexpr uint16_t kRequestCode = 0x20F2;
    static constexpr const char* kName = "TransportRemove";
    // Unbind the named adapter only.
    static constexpr uint8_t kOptionByName = 0;

    CTaskTransportRemove(CVESKCore* core, ITaskTransport_NotificationHandler* handler,
                         const ZVNS::UTF8String& adapter)
        : CTaskTransport(kRequestCode, kName, ZVG::kCodeLM_ZUZTray_RemEthernetInterfaceReply, core, handler),
          m_adapter(adapter)
    {
    }
protected:
    bool Build(ZVG::CPacket& frame) override;
    void Report(ITaskTransport_NotificationHandler* handler, ZVG::CZVMessage_Generic_Reply_Request* reply) override;

private:
    ZVNS::UTF8String m_adapter;
};

} // namespace ZUZ
