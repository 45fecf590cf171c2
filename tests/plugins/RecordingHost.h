#pragma once
// A host for one link-port plug-in, as the service would be: it hands the plug-in a callback block
// and records every arrival (answering as the test tells it), removal and received byte. Each
// port's host handle is its record here, so a receive or removal for the wrong port shows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "plugins/ZRPInterface.h"

namespace ZTestPlugins {

class RecordingHost {
public:
    struct Port {
        RecordingHost* host = nullptr;
        ZRP_PORT port = nullptr;
        uint32_t kind = 0;
        bool accepted = false;
        uint32_t removals = 0;
        std::vector<uint8_t> received;
    };

    // Callback block for a plug-in of the given major version (0: the three-argument arrival).
    ZRP_CALLBACKS Callbacks(uint8_t major)
    {
        ZRP_CALLBACKS block{};
        block.Size = kZRPCallbacksSize;
        if (ZRPUsesPortKinds(major))
            block.Arrival.v1 = &RecordingHost::ArrivalV1;
        else
            block.Arrival.v0 = &RecordingHost::ArrivalV0;
        block.ArrivalContext = this;
        block.Removal = &RecordingHost::Removal;
        block.RemovalContext = this;
        return block;
    }

    // Answer of the next arrivals (0 accepts).
    void SetArrivalAnswer(uint32_t answer) { m_answer = answer; }
    // Runs inside the arrival callback of an accepted port (the service starts receiving there).
    void SetOnAccept(std::function<void(Port&)> f) { m_onAccept = std::move(f); }
    // Runs inside the removal callback (the service closes the port there).
    void SetOnRemoval(std::function<void(Port&)> f) { m_onRemoval = std::move(f); }

    static void Receive(void* hostHandle, const uint8_t* data, uint32_t length)
    {
        auto* port = static_cast<Port*>(hostHandle);
        std::lock_guard<std::mutex> hold(port->host->m_lock);
        port->received.insert(port->received.end(), data, data + length);
        port->host->m_changed.notify_all();
    }

    // Waits until the condition, checked under the host's lock, holds; false after timeoutMs.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), condition);
    }
    bool WaitArrivals(size_t n, int timeoutMs = 5000)
    {
        return WaitFor([&] { return m_ports.size() >= n; }, timeoutMs);
    }
    bool WaitRemovals(size_t index, uint32_t n, int timeoutMs = 5000)
    {
        return WaitFor([&] { return index < m_ports.size() && m_ports[index]->removals >= n; }, timeoutMs);
    }
    bool WaitReceived(size_t index, size_t n, int timeoutMs = 5000)
    {
        return WaitFor([&] { return index < m_ports.size() && m_ports[index]->received.size() >= n; }, timeoutMs);
    }

    // Copies, under the lock.
    size_t ArrivalCount()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_ports.size();
    }
    Port PortAt(size_t index)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return *m_ports.at(index);
    }
    uint32_t TotalRemovals()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        uint32_t n = 0;
        for (const auto& p : m_ports)
            n += p->removals;
        return n;
    }
    // Whether arrivals came with an unknown context (they would be refused).
    bool SawWrongContext() const { return m_wrongContext; }

private:
    static uint32_t ArrivalV0(ZRP_PORT port, void* context, void** hostHandle)
    {
        return static_cast<RecordingHost*>(context)->OnArrival(port, context, hostHandle, kZRPPortKindApplicationLink);
    }
    static uint32_t ArrivalV1(ZRP_PORT port, void* context, void** hostHandle, uint32_t kind)
    {
        return static_cast<RecordingHost*>(context)->OnArrival(port, context, hostHandle, kind);
    }
    static void Removal(ZRP_PORT port, void* context, void* hostHandle)
    {
        auto* host = static_cast<RecordingHost*>(context);
        auto* record = static_cast<Port*>(hostHandle);
        {
            std::lock_guard<std::mutex> hold(host->m_lock);
            if (!record || record->port != port)
                host->m_wrongContext = true;
            else
                ++record->removals;
            host->m_changed.notify_all();
        }
        if (record && host->m_onRemoval)
            host->m_onRemoval(*record);
    }
    uint32_t OnArrival(ZRP_PORT port, void* context, void** hostHandle, uint32_t kind)
    {
        Port* record = nullptr;
        const uint32_t answer = m_answer;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (context != this || !hostHandle)
                m_wrongContext = true;
            m_ports.push_back(std::make_unique<Port>());
            record = m_ports.back().get();
            record->host = this;
            record->port = port;
            record->kind = kind;
            record->accepted = answer == 0;
        }
        if (hostHandle)
            *hostHandle = record;
        if (answer == 0 && m_onAccept)
            m_onAccept(*record);
        std::lock_guard<std::mutex> hold(m_lock);
        m_changed.notify_all();
        return answer;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Port>> m_ports; // records stay put: they are host handles
    std::atomic<uint32_t> m_answer{0};
    std::atomic<bool> m_wrongContext{false};
    std::function<void(Port&)> m_onAccept;
    std::function<void(Port&)> m_onRemoval;
};

} // namespace ZTestPlugins
