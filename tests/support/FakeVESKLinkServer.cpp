/*
 * Stands in for the link server so tests can count and inspect the servers the link application
 * makes. Reset installs MakeServer as the factory, and each CServer registers itself on
 * construction and unregisters on destruction in one mutex-guarded registry keyed by its own
 * address. Open stores the transport and hands it Receive with the server pointer as context, so
 * bytes the transport delivers land in that server's record. The test functions read counters and
 * records, set the knobs that Open consults, and write back through the stored transport.
 */
#include "support/FakeVESKLinkServer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "zuz/apps/LinkServerInterface.h"

namespace ZTest::LinkServerDouble {
namespace {

// Shared by every server and every test function, and touched only under mutex. states and
// transports are keyed by server address, and order keeps creation order so that Latest can return
// the newest live server.
struct SRegistry {
    std::mutex mutex;
    std::map<const ZRS::ILinkServer*, SState> states;
    std::map<const ZRS::ILinkServer*, ZRS::StreamTransport> transports;
    std::vector<const ZRS::ILinkServer*> order;
    uint32_t created = 0;
    uint32_t destroyed = 0;
    uint32_t closes = 0;
    bool refuseAttach = false;
    bool stayNotReady = false;
};

SRegistry& Registry()
{
    // As a function-local static it is built on first use by whichever thread gets there first,
    // and it outlives the servers.
    static SRegistry registry;
    return registry;
}

void Receive(const uint8_t* data, uint32_t n, void* receiveContext)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // receiveContext is the server pointer that Open passed to startReceive. Bytes meant for a
    // server already destroyed find no record and are dropped.
    auto it = r.states.find(static_cast<const ZRS::ILinkServer*>(receiveContext));
    if (it != r.states.end() && data)
        it->second.received.insert(it->second.received.end(), data, data + n);
}

class CServer final : public ZRS::ILinkServer {
public:
    CServer()
    {
        SRegistry& r = Registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.states[this] = {};
        r.order.push_back(this);
        ++r.created;
    }
    ~CServer() override
    {
        SRegistry& r = Registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.states.erase(this);
        r.transports.erase(this);
        std::erase(r.order, this);
        ++r.destroyed;
    }

    // Clearing m_ready first means that a refused Open leaves an earlier opened server not opened.
    bool Open(ZRS::ILinkOwner*, CVESKCore* engine, const ZRS::StreamTransport& transport) override
    {
        m_ready = false;
        if (!engine)
            return false;
        SRegistry& r = Registry();
        bool notReady = false;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (r.refuseAttach || !transport.send || !transport.startReceive)
                return false;
            r.transports[this] = transport;
            r.states[this].attached = true;
            notReady = r.stayNotReady;
        }
        // This call comes after the lock is released because the transport may call Receive at
        // once, and Receive takes the same mutex.
        transport.startReceive(&Receive, this, transport.context);
        m_ready = !notReady;
        return true;
    }
    bool IsOpened() const override { return m_ready.load(); }
    bool IsStarted() const override { return m_active.load(); }
    // Frames are not parsed here: a started server counts as open.
    bool IsLinkUp() const override { return m_active.load(); }
    bool Start() override
    {
        if (!m_ready)
            return false;
        m_active = true;
        return true;
    }
    void Close() override
    {
        // exchange makes only the first Close after Start count. A second Close, or a Close on a
        // server never started, changes nothing.
        if (m_active.exchange(false)) {
            SRegistry& r = Registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            ++r.states[this].closes;
            ++r.closes;
        }
    }

private:
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_active{false};
};

// With nothrow, a failed allocation gives the factory null instead of throwing.
ZRS::ILinkServer* MakeServer() { return new (std::nothrow) CServer(); }

} // namespace

void Reset()
{
    ZRS::SetLinkServerFactory(&MakeServer);
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.created = r.destroyed = r.closes = 0;
    r.refuseAttach = r.stayNotReady = false;
    // Live servers stay known so their destructors find them; only the counters restart.
}

void SetRefuseAttach(bool refuse)
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    Registry().refuseAttach = refuse;
}

void SetStayNotReady(bool notReady)
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    Registry().stayNotReady = notReady;
}

uint32_t CreatedCount()
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    return Registry().created;
}

uint32_t DestroyedCount()
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    return Registry().destroyed;
}

uint32_t CloseCount()
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    return Registry().closes;
}

uint32_t LiveCount()
{
    std::lock_guard<std::mutex> lock(Registry().mutex);
    return uint32_t(Registry().states.size());
}

ZRS::ILinkServer* Latest()
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Keys are stored const, and the objects behind them were created as non-const CServer.
    return r.order.empty() ? nullptr : const_cast<ZRS::ILinkServer*>(r.order.back());
}

bool GetState(const ZRS::ILinkServer* server, SState& state)
{
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.states.find(server);
    if (it == r.states.end())
        return false;
    state = it->second;
    return true;
}

bool SendThroughTransport(ZRS::ILinkServer* server, const std::vector<uint8_t>& bytes)
{
    // The transport is copied out so that send runs without the registry lock, for the same reason
    // as in Open.
    ZRS::StreamTransport transport;
    {
        SRegistry& r = Registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.transports.find(server);
        if (it == r.transports.end() || !it->second.send)
            return false;
        transport = it->second;
    }
    uint32_t written = 0;
    // Success needs the whole vector written. For example, 10 bytes with written at 7 give false.
    return transport.send(bytes.data(), uint32_t(bytes.size()), &written, transport.context) &&
           written == bytes.size();
}

} // namespace ZTest::LinkServerDouble
