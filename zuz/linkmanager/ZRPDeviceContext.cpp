#include "zuz/linkmanager/ZRPDeviceContext.h"

#include <malloc.h>

#include <cstdio>
#include <new>

#include "protocol/os/EventLog.h"
#include "protocol/runtime/Clock.h"
#include "protocol/wire/WireCodec.h"
#include "zuz/transport/BootLoaderManager.h"
#include "zuz/links/LinkCollection.h"
#include "zuz/linkmanager/LinkManager.h"
#include "zuz/linkmanager/ZRPLinkController.h"
#include "zuz/linkmanager/ZRPVESKMsgLink.h"

namespace ZUZ {

// ---- base ------------------------------------------------------------------------------------

void CZRPDeviceContextBase::SetPort(SZRPPortTableEntry* entry, ZRP_PORT port)
{
    m_entry = entry;
    m_port = port;
    if (entry && entry->table)
        m_table = *entry->table;
}

void CZRPDeviceContextBase::Release()
{
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

CZRPLinkController* CZRPDeviceContextBase::GetController() const
{
    return m_entry ? m_entry->controller : nullptr;
}

// ---- application link -------------------------------------------------------------------------

CZRPDeviceContextVESKLink::CZRPDeviceContextVESKLink()
    : CZRPDeviceContextBase(kZRPPortKindApplicationLink), m_lastOpenMs(ZVG::GetMilliseconds32())
{
    m_application.SetReceiveCallback(&CZRPDeviceContextVESKLink::ReceiveCallback);
}

void CZRPDeviceContextVESKLink::ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n)
{
    if (hostHandle)
        static_cast<CZRPDeviceContextVESKLink*>(hostHandle)->m_application.OnPluginReceive(data, n);
}

void CZRPDeviceContextVESKLink::Tick()
{
    CZRPLinkController* controller = GetController();
    if (!controller)
        return;
    const uint32_t now = ZVG::GetMilliseconds32();
    const uint32_t limit = controller->GetOpenTimeoutMs();
    {
        std::lock_guard<std::mutex> hold(m_tickLock);
        if (!m_arrived || m_tornDown) {
            m_lastOpenMs = now;
            return;
        }
        const ZRS::ILinkServer* server = m_application.GetLinkServer();
        if (!server || server->IsLinkUp()) {
            m_lastOpenMs = now;
            return;
        }
    }
    if (ZVG::ElapsedMs32(now, m_lastOpenMs) < limit)
        return;
    if (controller->EndContext(this)) {
        ZVG::ReportEventLog(kZRPLinkEventSource, ZVG::kEventLogWarning,
                            u"Application link closed: its program did not open it within %u ms", unsigned(limit));
    }
}

void CZRPDeviceContextVESKLink::MarkArrived()
{
    std::lock_guard<std::mutex> hold(m_tickLock);
    m_arrived = true;
}

void CZRPDeviceContextVESKLink::Teardown()
{
    {
        std::lock_guard<std::mutex> hold(m_tickLock);
        m_tornDown = true;
    }
    // Stopping the engine joins its worker, which may wait for the core lock: no lock is held here.
    // Tearing down: each step undoes what was made and skips what never was, so their codes
    // change nothing here.
    (void)m_application.Stop();
    (void)m_application.DestroyLinkServer();
    CZRPLinkController* controller = GetController();
    if (controller && controller->GetLinkManager())
        (void)controller->GetLinkManager()->RemoveApplication(&m_application);
    else
        (void)m_application.Detach();
    // What the program made the service keep is freed now; give it back to the system rather
    // than leave the process at its high-water mark. Links end side by side: one trim at a time
    // (the C library's trim is not safe beside itself and threads that end), and a trim already
    // under way does for this link too.
    static std::mutex trimLock;
    if (std::unique_lock<std::mutex> trim(trimLock, std::try_to_lock); trim.owns_lock())
        ::malloc_trim(0);
}

// ---- engine device ----------------------------------------------------------------------------

CZRPDeviceContextVESK::CZRPDeviceContextVESK() : CZRPDeviceContextBase(kZRPPortKindEngineDevice) {}

CZRPDeviceContextVESK::~CZRPDeviceContextVESK()
{
    m_transport.Term();
    WithdrawLink();
}

bool CZRPDeviceContextVESK::InitTransport()
{
    return m_transport.Init(this, &m_table, m_port);
}

void CZRPDeviceContextVESK::ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n)
{
    if (hostHandle)
        static_cast<CZRPDeviceContextVESK*>(hostHandle)->m_transport.OnReceive(data, n);
}

CZRPVESKMsgLinkZUZ* CZRPDeviceContextVESK::GetLink()
{
    ZVG::CNamedMutexLock hold(m_linkLock);
    return m_link;
}

void CZRPDeviceContextVESK::Teardown()
{
    {
        // From here on a hello still being handled brings up no new link.
        ZVG::CNamedMutexLock hold(m_linkLock);
        m_tornDown = true;
    }
    CZRPLinkController* controller = GetController();
    if (controller && controller->GetBootLoaderManager())
        controller->GetBootLoaderManager()->RemovePipeSender(this);
    WithdrawLink();
    m_transport.Term();
}

void CZRPDeviceContextVESK::WithdrawLink()
{
    CZRPVESKMsgLinkZUZ* link = nullptr;
    {
        ZVG::CNamedMutexLock hold(m_linkLock);
        link = m_link;
        m_link = nullptr;
    }
    if (!link)
        return;
    // Marked deleted in the collection; its purge frees it once the link's thread has ended.
    CZRPLinkController* controller = GetController();
    // A link that never got its identifier was never registered; shutting down a link whose
    // connection is already gone does nothing.
    if (controller && controller->GetLinkCollection())
        (void)controller->GetLinkCollection()->Remove(link);
    (void)link->Shutdown();
}

void CZRPDeviceContextVESK::OnData(const uint8_t* payload, uint32_t length)
{
    ZVG::CNamedMutexLock hold(m_linkLock);
    if (m_link)
        m_link->OnDeviceData(payload, length);
}

void CZRPDeviceContextVESK::OnBootLoaderData(const uint8_t* message, uint32_t length, const uint8_t* deviceAddress)
{
    CZRPLinkController* controller = GetController();
    if (controller && controller->GetBootLoaderManager() && length <= 0xFFFF)
        controller->GetBootLoaderManager()->OnPipeMessageFrom(message, uint16_t(length), deviceAddress, this);
}

void CZRPDeviceContextVESK::OnLinkState(bool up)
{
    CZRPLinkController* controller = GetController();
    if (!controller)
        return;
    if (up) {
        bool wanted = false;
        {
            ZVG::CNamedMutexLock hold(m_linkLock);
            wanted = !m_link && !m_tornDown;
        }
        // Hellos come from the port's one receive thread, so no second link is made meanwhile.
        // The collection takes the core lock, which comes before m_linkLock: the link is
        // registered first and installed afterwards, unless a teardown came in between.
        CZRPVESKMsgLinkZUZ* link = wanted ? new (std::nothrow) CZRPVESKMsgLinkZUZ() : nullptr;
        if (link) {
            std::printf(kZRPLinkAddedFormat, int(ZVG::GetMilliseconds32()));
            // Init only stores what it is given.
            (void)link->Init(controller->GetCoreEvent(), controller->GetCoreLock(), controller->GetLinkErrorHandler(),
                             this, controller->GetThreadManager());
            CLinkCollection* collection = controller->GetLinkCollection();
            if (collection && collection->Add(link) == kLinkResultOK) {
                bool installed = false;
                {
                    ZVG::CNamedMutexLock hold(m_linkLock);
                    if (!m_link && !m_tornDown) {
                        m_link = link;
                        installed = true;
                    }
                }
                if (!installed) {
                    // Marked deleted; the purge frees it once its thread has ended.
                    (void)collection->Remove(link);
                    (void)link->Shutdown();
                }
            } else {
                // Never registered: ours to delete once its thread has ended.
                (void)link->Shutdown();
                delete link;
            }
        }
    } else {
        bool had = false;
        {
            ZVG::CNamedMutexLock hold(m_linkLock);
            had = m_link != nullptr;
        }
        if (had) {
            std::printf(kZRPLinkRemovedFormat, int(ZVG::GetMilliseconds32()));
            WithdrawLink();
        }
    }
    ZVG::CNamedMutexLock hold(m_linkLock);
    if (m_link)
        m_link->EnableSend(true);
}

void CZRPDeviceContextVESK::OnSendEnable(bool enabled)
{
    ZVG::CNamedMutexLock hold(m_linkLock);
    if (m_link)
        m_link->EnableSend(enabled);
}

bool CZRPDeviceContextVESK::Send(const uint8_t* payload, uint16_t length, const uint8_t* /*deviceAddress*/)
{
    if (!payload || length < kZRPBootLoaderMessageMinLength || ZVG::LoadU16(payload) != kZRPBootLoaderMessageFamily)
        return false;
    switch (ZVG::LoadU16(payload + 2)) {
    case kZRPBootLoaderAskInformation:
        return m_transport.SendFrame(ZVG::kMLTPSendDeviceInformation, nullptr, 0);
    case kZRPBootLoaderEnterBootLoader:
        return m_transport.SendFrame(ZVG::kMLTPEnterBootLoader, nullptr, 0);
    default:
        return false;
    }
}

// ---- boot loader -------------------------------------------------------------------------------

CZRPDeviceContextBootLoader::CZRPDeviceContextBootLoader() : CZRPDeviceContextBase(kZRPPortKindBootLoader) {}

bool CZRPDeviceContextBootLoader::PrepareReceive()
{
    m_ownBuffers = (m_table.Flags & kZRPFlagOwnReceiveBuffers) != 0;
    m_receiveBuffer.reset();
    m_receiveBufferSize = 0;
    if (!m_ownBuffers) {
        uint32_t size = m_table.GetMaxPacketSize ? m_table.GetMaxPacketSize(m_port) : 0;
        if (size == 0)
            size = kZRPDefaultReceiveBufferSize;
        m_receiveBuffer.reset(new (std::nothrow) uint8_t[size]);
        if (!m_receiveBuffer)
            return false;
        m_receiveBufferSize = size;
    }
    m_assembler.Reset();
    return true;
}

void CZRPDeviceContextBootLoader::ReceiveCallback(void* hostHandle, const uint8_t* data, uint32_t n)
{
    if (hostHandle)
        static_cast<CZRPDeviceContextBootLoader*>(hostHandle)->OnReceive(data, n);
}

void CZRPDeviceContextBootLoader::OnReceive(const uint8_t* data, uint32_t n)
{
    if (!m_ownBuffers) {
        // The plug-in read into our buffer; it cannot hold more than its size.
        data = m_receiveBuffer.get();
        if (n > m_receiveBufferSize)
            n = m_receiveBufferSize;
    }
    CZRPLinkController* controller = GetController();
    IBootLoaderManager* manager = controller ? controller->GetBootLoaderManager() : nullptr;
    m_assembler.Receive(data, n, [&](const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress) {
        if (manager)
            manager->OnPipeMessageFrom(payload, length, deviceAddress, this);
    });
}

bool CZRPDeviceContextBootLoader::Send(const uint8_t* payload, uint16_t length, const uint8_t* deviceAddress)
{
    if (!m_table.Send)
        return false;
    ZVG::CNamedMutexLock hold(m_sendLock);
    const uint32_t size = BuildZRPBFrame(m_sendBuffer, sizeof m_sendBuffer, deviceAddress, payload, length);
    if (size == 0)
        return false;
    return m_table.Send(m_port, m_sendBuffer, size) == int32_t(size);
}

void CZRPDeviceContextBootLoader::Teardown()
{
    if (m_table.ClosePort)
        m_table.ClosePort(m_port);
    CZRPLinkController* controller = GetController();
    if (controller && controller->GetBootLoaderManager())
        controller->GetBootLoaderManager()->RemovePipeSender(this);
}

} // namespace ZUZ
