/*
 * Implements the test link so the core's worker and the test thread can call it at once: every
 * member takes m_mutex first. Frames for the core wait in m_queue as buffer pointers, each holding
 * one reference; Receive hands that reference to the caller, and the destructor releases any that
 * were never received. Send and Post both record a copy of the bytes. Post also queues the same
 * buffer back for the core, while Send passes its copy to the on-send callback. Callbacks (the
 * waker, on-send and the link-lost handler) are copied under the lock and called after it is
 * released, so they may call back into the link without deadlocking on the non-recursive mutex.
 */
#include "support/FakeMessageLink.h"

#include <cstring>

#include "protocol/wire/Packet.h"

namespace ZTest {

namespace {

// Copies the buffer's whole contents, so the recorded bytes no longer depend on the buffer's
// lifetime.
FakeMessageLink::Bytes BytesOf(const ZVG::CRefCountedBuffer* buffer)
{
    return FakeMessageLink::Bytes(buffer->GetData(), buffer->GetData() + buffer->GetSize());
}

} // namespace

// Releases the one reference held for each frame still queued; frames already taken by Receive
// belong to their caller.
FakeMessageLink::~FakeMessageLink()
{
    for (ZVG::CRefCountedBuffer* buffer : m_queue)
        buffer->Release();
}

void FakeMessageLink::SetWaker(std::function<void()> waker)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_waker = std::move(waker);
}

void FakeMessageLink::SetOnSend(std::function<void(const Bytes&)> onSend)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_onSend = std::move(onSend);
}

// The waker is copied under the lock, so a concurrent SetWaker cannot change it while it is being
// called.
void FakeMessageLink::Queue(ZVG::CRefCountedBuffer* buffer)
{
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.push_back(buffer);
        waker = m_waker;
    }
    // Outside the link's lock, as a real link thread does: it never holds its queue lock while it
    // wakes the core.
    if (waker)
        waker();
}

// Builds a fresh buffer whose single reference goes to the queue. If Create fails, the frame is
// dropped and the waker is not called. An empty vector skips the copy.
void FakeMessageLink::Deliver(const Bytes& bytes)
{
    ZVG::CRefCountedBuffer* buffer = ZVG::CRefCountedBuffer::Create(uint32_t(bytes.size()));
    if (!buffer)
        return;
    if (!bytes.empty())
        std::memcpy(buffer->GetData(), bytes.data(), bytes.size());
    Queue(buffer);
}

// A null result from Serialize queues nothing and wakes no one.
void FakeMessageLink::Deliver(const ZVG::CPacket& frame)
{
    if (ZVG::CRefCountedBuffer* buffer = frame.Serialize())
        Queue(buffer);
}

void FakeMessageLink::SetConnectResult(uint16_t result)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connectResult = result;
}

void FakeMessageLink::SetConnected(bool connected)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connected = connected;
}

// m_connected is cleared before the handler is told, so a handler that checks IsConnected already
// sees the link down; the call is made outside the lock because the handler may call back into the
// link.
void FakeMessageLink::Lose()
{
    ZVG::ILinkStateHandler* receiver;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connected = false;
        receiver = m_receiver;
    }
    if (receiver)
        receiver->OnLinkLost();
}

void FakeMessageLink::RefuseSend(bool refuse)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_refuseSend = refuse;
}

void FakeMessageLink::RefusePost(bool refuse)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_refusePost = refuse;
}

// These values are returned by GetCounter1 and GetCounter2 whatever argument the core passes.
void FakeMessageLink::SetCounters(uint32_t first, uint32_t second)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_counter1 = first;
    m_counter2 = second;
}

// Swaps the record out, so each frame is returned by TakeSent only once; GetSent returns a copy
// and keeps the record.
std::vector<FakeMessageLink::Bytes> FakeMessageLink::TakeSent()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<Bytes> sent;
    sent.swap(m_sent);
    return sent;
}

std::vector<FakeMessageLink::Bytes> FakeMessageLink::GetSent()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sent;
}

std::vector<FakeMessageLink::Bytes> FakeMessageLink::GetPosted()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_posted;
}

size_t FakeMessageLink::GetSentCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sent.size();
}

size_t FakeMessageLink::GetPostedCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_posted.size();
}

uint32_t FakeMessageLink::GetTickCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ticks;
}

uint32_t FakeMessageLink::GetConnectCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_connects;
}

uint32_t FakeMessageLink::GetDisconnectCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_disconnects;
}

size_t FakeMessageLink::GetQueuedCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_queue.size();
}

ZVG::ILinkStateHandler* FakeMessageLink::GetReceiver()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_receiver;
}

// A refused or null send returns kRefused and records nothing. Otherwise the bytes are recorded
// before the callback runs, so anything the callback routes on is already visible in m_sent. Send
// neither adds nor releases a reference to the buffer.
uint16_t FakeMessageLink::Send(ZVG::CRefCountedBuffer* buffer)
{
    std::function<void(const Bytes&)> onSend;
    Bytes bytes;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_refuseSend || !buffer)
            return kRefused;
        bytes = BytesOf(buffer);
        m_sent.push_back(bytes);
        onSend = m_onSend;
    }
    if (onSend)
        onSend(bytes);
    return 0;
}

// Hands over the oldest queued buffer together with the queue's reference. On an empty queue it
// sets buffer to null and returns kRefused.
uint16_t FakeMessageLink::Receive(ZVG::CRefCountedBuffer*& buffer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    buffer = nullptr;
    if (m_queue.empty())
        return kRefused;
    buffer = m_queue.front();
    m_queue.pop_front();
    return 0;
}

// Records a copy, then queues the caller's own buffer as a loopback frame. The extra reference is
// added before Queue, so the queue owns one before any receiver can pop and release it.
uint16_t FakeMessageLink::Post(ZVG::CRefCountedBuffer* buffer)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_refusePost || !buffer)
            return kRefused;
        m_posted.push_back(BytesOf(buffer));
    }
    buffer->AddRef(); // the queue keeps its own reference
    Queue(buffer);
    return 0;
}

bool FakeMessageLink::HasPending()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return !m_queue.empty();
}

// Truncated to 16 bits; more than 65535 queued frames would wrap the count.
uint16_t FakeMessageLink::GetPendingCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return uint16_t(m_queue.size());
}

// Counts every attempt. The link is connected only when the scripted result is 0, and a non-zero
// result also clears an earlier connection.
uint16_t FakeMessageLink::Connect()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_connects;
    m_connected = m_connectResult == 0;
    return m_connectResult;
}

// Always succeeds and counts the call, even when the link is already disconnected.
uint16_t FakeMessageLink::Disconnect()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_disconnects;
    m_connected = false;
    return 0;
}

bool FakeMessageLink::IsConnected()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_connected;
}

void FakeMessageLink::SetReceiver(ZVG::ILinkStateHandler* handler)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_receiver = handler;
}

// Only counts calls for GetTickCount; the fake has no timed work.
void FakeMessageLink::Tick()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_ticks;
}

// The argument is ignored.
uint32_t FakeMessageLink::GetCounter1(uint32_t)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_counter1;
}

uint32_t FakeMessageLink::GetCounter2(uint32_t)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_counter2;
}

} // namespace ZTest
