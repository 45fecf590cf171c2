#pragma once
// A plug-in's list of open ports, newest first. Ports are shared: a Send or reader still using a
// port keeps it alive after ClosePort has taken it out of the list. Port handles from the host
// are only ever compared with listed ports, never followed, so a stale or foreign handle is
// answered as unknown. Its lock is held only inside these calls.
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "plugins/ZRPInterface.h"

template <class Port> class CZRPPortList {
public:
    using PortPtr = std::shared_ptr<Port>;

    PortPtr Find(ZRP_PORT handle)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const PortPtr& p : m_ports)
            if (p.get() == handle)
                return p;
        return nullptr;
    }
    template <class Pred> PortPtr FindIf(Pred pred)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const PortPtr& p : m_ports)
            if (pred(*p))
                return p;
        return nullptr;
    }
    // Lists the port unless `refuse` holds for the list (checked under the same lock); false
    // when refused or out of memory.
    template <class Refuse> bool AddFront(const PortPtr& port, Refuse refuse)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (refuse(m_ports))
            return false;
        try {
            m_ports.insert(m_ports.begin(), port);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Takes the port out of the list; null when it is not listed.
    PortPtr Take(ZRP_PORT handle)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = std::find_if(m_ports.begin(), m_ports.end(), [&](const PortPtr& p) { return p.get() == handle; });
        if (it == m_ports.end())
            return nullptr;
        PortPtr port = std::move(*it);
        m_ports.erase(it);
        return port;
    }
    // Runs f(port) under the list's lock (for fields the list's lock guards); false when the
    // handle is not listed.
    template <class F> bool With(ZRP_PORT handle, F f)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const PortPtr& p : m_ports) {
            if (p.get() == handle) {
                f(*p);
                return true;
            }
        }
        return false;
    }
    std::vector<ZRP_PORT> Handles()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<ZRP_PORT> handles;
        for (const PortPtr& p : m_ports)
            handles.push_back(p.get());
        return handles;
    }

private:
    std::mutex m_lock;
    std::vector<PortPtr> m_ports;
};

// StartReceive of a port with the fields `lock`, `receiving`, `callback` and `reader`: 5 for a
// null or unknown port or a null callback, 8 when its reader was started before, 1 when no thread
// can be made; otherwise the reader runs run(port) and 0. A port's reader is started once in its
// life.
template <class Port, class Run>
uint32_t ZRPStartReceive(CZRPPortList<Port>& ports, ZRP_PORT handle, ZRP_ReceiveCallback callback, Run run)
{
    if (!handle || !callback)
        return kZRPResultBadArgument;
    const std::shared_ptr<Port> port = ports.Find(handle);
    if (!port)
        return kZRPResultBadArgument;
    std::lock_guard<std::mutex> hold(port->lock);
    if (port->receiving)
        return kZRPResultAlreadyReceiving;
    port->callback = callback;
    try {
        port->reader = std::thread(run, port);
    } catch (const std::system_error&) {
        return kZRPResultFailure;
    }
    port->receiving = true;
    return kZRPResultSuccess;
}
