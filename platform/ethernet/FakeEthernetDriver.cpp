/*
 * Implements the in-memory Ethernet driver used by tests. Every CFakeEthernetDriver made by
 * CFakeEthernetDevice::CreateDriver holds the same shared CState, so adapters, frames and faults
 * the test sets reach every driver. What the drivers write, bind and count is read back through
 * the device's getters. One mutex guards the whole state, and one condition variable, changed,
 * wakes blocked reads whenever frames, read errors, opening, closing, binding or cancelling
 * change. Each driver keeps its own open, bound and cancelled flags, so Open must come before
 * Control, and a bind must come before frames are read or written.
 */
#include "platform/ethernet/FakeEthernetDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ZPlatform {

struct CFakeEthernetDevice::CState {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<CAdapter> adapters;
    std::deque<std::vector<BYTE>> incoming;
    std::deque<DWORD> readErrors;
    std::vector<std::vector<BYTE>> written;
    std::vector<std::u16string> binds;
    DWORD openError = EthError::Success;
    DWORD bindError = EthError::Success;
    DWORD queryError = EthError::Success;
    DWORD writeError = EthError::Success;
    // Defaults to the largest DWORD, so an injected binding failure fires only once
    // SetDescribeError names an index.
    DWORD describeErrorIndex = ~DWORD(0);
    DWORD describeError = EthError::Success;
    int opens = 0;
    int inits = 0;
    // Counts drivers whose m_open is true. Open and Close change it only on a real transition, so
    // a second Open or Close leaves it unchanged.
    int openDrivers = 0;
};

namespace {

class CFakeEthernetDriver final : public CEthernetDriverBase {
public:
    explicit CFakeEthernetDriver(std::shared_ptr<CFakeEthernetDevice::CState> state) : m_state(std::move(state)) {}
    ~CFakeEthernetDriver() override { Close(); }

    DWORD Open() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ++m_state->opens;
        // A failed opening still counts in opens but leaves this driver's flags as they were.
        if (m_state->openError != EthError::Success)
            return m_state->openError;
        if (!m_open)
            ++m_state->openDrivers;
        m_open = true;
        // Every opening starts unbound, so a bind must follow before reads return frames or writes
        // succeed.
        m_bound = -1;
        m_state->changed.notify_all();
        return EthError::Success;
    }

    void Close() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_open)
            --m_state->openDrivers;
        m_open = false;
        m_bound = -1;
        // Wakes a Read blocked on this driver, which then finds m_open false and returns
        // InvalidHandle, unless Open ran again before it got the mutex.
        m_state->changed.notify_all();
    }

    DWORD Read(BYTE* frame, DWORD capacity, DWORD* received) override
    {
        return ReadWithin(frame, capacity, received, kEthWaitForever);
    }

    DWORD ReadWithin(BYTE* frame, DWORD capacity, DWORD* received, DWORD timeoutMs) override
    {
        // The deadline is fixed once, so wake-ups that deliver nothing do not stretch the wait.
        // With kEthWaitForever it is never consulted.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        *received = 0;
        std::unique_lock<std::mutex> lock(m_state->mutex);
        for (;;) {
            // The checks run in this order on every pass: cancellation wins over a closed device,
            // and injected read errors come out even before a bind, ahead of any queued frame.
            if (m_cancelled)
                return EthError::OperationAborted;
            if (!m_open)
                return EthError::InvalidHandle;
            if (!m_state->readErrors.empty()) {
                const DWORD err = m_state->readErrors.front();
                m_state->readErrors.pop_front();
                return err;
            }
            // Frames stay queued until this driver is bound. The queue is shared by all drivers,
            // so whichever bound reader gets the mutex first takes the frame.
            if (m_bound >= 0 && !m_state->incoming.empty()) {
                std::vector<BYTE> f = std::move(m_state->incoming.front());
                m_state->incoming.pop_front();
                // A longer frame is cut to capacity, e.g. a 100-byte frame read into a 60-byte
                // buffer stores 60 bytes and sets *received to 100.
                std::memcpy(frame, f.data(), std::min<size_t>(f.size(), capacity));
                *received = DWORD(f.size());
                m_state->changed.notify_all();
                return EthError::Success;
            }
            // The loop re-checks everything after each wake-up, so spurious or unrelated
            // notifications only cost another pass.
            if (timeoutMs == kEthWaitForever)
                m_state->changed.wait(lock);
            else if (m_state->changed.wait_until(lock, deadline) == std::cv_status::timeout)
                return EthError::Timeout;
        }
    }

    void CancelRead() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_cancelled = true;
        m_state->changed.notify_all();
    }

    void ResetCancel() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_cancelled = false;
    }

    DWORD Write(const BYTE* frame, DWORD size) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_open || m_bound < 0)
            return EthError::InvalidHandle;
        if (m_state->writeError != EthError::Success)
            return m_state->writeError;
        // Stores a copy of the frame exactly as given, with no checks on its length or header.
        m_state->written.emplace_back(frame, frame + size);
        return EthError::Success;
    }

protected:
    DWORD DoInit() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Counted even when the driver is closed, so Inits reflects every init request.
        ++m_state->inits;
        return m_open ? EthError::Success : EthError::InvalidHandle;
    }

    DWORD DoBind(const std::u16string& name) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Recorded before any check, so Binds also lists requests that fail.
        m_state->binds.push_back(name);
        if (!m_open)
            return EthError::InvalidHandle;
        if (m_state->bindError != EthError::Success)
            return m_state->bindError;
        for (size_t i = 0; i < m_state->adapters.size(); ++i) {
            if (m_state->adapters[i].name == name) {
                // The index stays valid because adapters are only ever appended.
                m_bound = int(i);
                // Wakes reads that were waiting only for a bind before they could take queued
                // frames.
                m_state->changed.notify_all();
                return EthError::Success;
            }
        }
        return EthError::FileNotFound;
    }

    DWORD DoQueryAddress(BYTE mac[kEthMacSize]) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_open || m_bound < 0)
            return EthError::InvalidHandle;
        if (m_state->queryError != EthError::Success)
            return m_state->queryError;
        std::memcpy(mac, m_state->adapters[size_t(m_bound)].mac.data(), kEthMacSize);
        return EthError::Success;
    }

    DWORD DoDescribeBinding(DWORD index, std::u16string* name, std::u16string* description) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_open)
            return EthError::InvalidHandle;
        // The injected failure is checked before the range, so it can also be set for an index
        // past the last adapter.
        if (index == m_state->describeErrorIndex)
            return m_state->describeError;
        if (index >= m_state->adapters.size())
            return EthError::NoMoreItems;
        *name = m_state->adapters[index].name;
        *description = m_state->adapters[index].description;
        return EthError::Success;
    }

private:
    std::shared_ptr<CFakeEthernetDevice::CState> m_state;
    bool m_open = false;
    bool m_cancelled = false;
    // Index into CState::adapters of the bound adapter, or -1 when unbound.
    int m_bound = -1;
};

} // namespace

CFakeEthernetDevice::CFakeEthernetDevice() : m_state(std::make_shared<CState>()) {}

void CFakeEthernetDevice::AddAdapter(const std::u16string& name, const std::u16string& description,
                                     const std::array<BYTE, kEthMacSize>& mac)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->adapters.push_back({name, description, mac});
}

void CFakeEthernetDevice::InjectFrame(std::vector<BYTE> frame)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->incoming.push_back(std::move(frame));
    m_state->changed.notify_all();
}

void CFakeEthernetDevice::FailReads(DWORD error, int count)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (int i = 0; i < count; ++i)
        m_state->readErrors.push_back(error);
    m_state->changed.notify_all();
}

void CFakeEthernetDevice::SetOpenError(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->openError = error;
}

void CFakeEthernetDevice::SetBindError(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->bindError = error;
}

void CFakeEthernetDevice::SetQueryError(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queryError = error;
}

void CFakeEthernetDevice::SetWriteError(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->writeError = error;
}

void CFakeEthernetDevice::SetDescribeError(DWORD index, DWORD error)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->describeErrorIndex = index;
    m_state->describeError = error;
}

std::vector<std::vector<BYTE>> CFakeEthernetDevice::WrittenFrames() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->written;
}

std::vector<std::u16string> CFakeEthernetDevice::Binds() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->binds;
}

int CFakeEthernetDevice::Opens() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->opens;
}

int CFakeEthernetDevice::Inits() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->inits;
}

int CFakeEthernetDevice::OpenDrivers() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->openDrivers;
}

size_t CFakeEthernetDevice::PendingFrames() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->incoming.size();
}

std::unique_ptr<IEthernetDriver> CFakeEthernetDevice::CreateDriver()
{
    // The driver holds its own reference to the state, so the state outlives the device object if
    // the device goes first.
    return std::make_unique<CFakeEthernetDriver>(m_state);
}

} // namespace ZPlatform
