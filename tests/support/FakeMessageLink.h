#pragma once
// A message link for engine tests: records what the core sends and posts, queues frames for the
// core to receive, can be connected, refused or lost, and wakes the core when a frame arrives.
// Thread-safe: the core calls it from its worker while the test delivers and inspects.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/core/MessageLinkVESK.h"

namespace ZVG {
class CPacket;
}

namespace ZTest {

class FakeMessageLink final : public ZVG::IMessageLinkVESK {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr uint16_t kRefused = 1;

    FakeMessageLink() = default;
    ~FakeMessageLink() override;
    FakeMessageLink(const FakeMessageLink&) = delete;
    FakeMessageLink& operator=(const FakeMessageLink&) = delete;

    // Called whenever a frame is queued for the core (Post or Deliver): the core's wake-up, for
    // example [&core] { core.WakeWorker(); }.
    void SetWaker(std::function<void()> waker);

    // Called with the bytes of every frame the link accepts from Send (after recording it, outside
    // the link's lock), so a fake network manager can route it on, e.g. by Deliver on other links.
    void SetOnSend(std::function<void(const Bytes&)> onSend);

    // Queues a frame for the core to receive, as the network manager would; wakes the core.
    void Deliver(const Bytes& bytes);
    void Deliver(const ZVG::CPacket& frame);

    // Connection behaviour.
    void SetConnectResult(uint16_t result); // what Connect answers; 0 connects
    void SetConnected(bool connected);
    // The link is lost: not connected any more, and the core's state handler is told.
    void Lose();
    void RefuseSend(bool refuse);
    void RefusePost(bool refuse);
    void SetCounters(uint32_t first, uint32_t second);

    // What the core did.
    std::vector<Bytes> TakeSent();
    std::vector<Bytes> GetSent();
    std::vector<Bytes> GetPosted();
    size_t GetSentCount();
    size_t GetPostedCount();
    uint32_t GetTickCount();
    uint32_t GetConnectCount();
    uint32_t GetDisconnectCount();
    // Buffer references the link holds for queued frames (one each).
    size_t GetQueuedCount();
    ZVG::ILinkStateHandler* GetReceiver();

    // IMessageLinkVESK
    uint16_t Send(ZVG::CRefCountedBuffer* buffer) override;
    uint16_t Receive(ZVG::CRefCountedBuffer*& buffer) override;
    uint16_t Post(ZVG::CRefCountedBuffer* buffer) override;
    bool HasPending() override;
    uint16_t GetPendingCount() override;
    uint16_t Connect() override;
    uint16_t Disconnect() override;
    bool IsConnected() override;
    void SetReceiver(ZVG::ILinkStateHandler* handler) override;
    void Tick() override;
    uint32_t GetCounter1(uint32_t which) override;
    uint32_t GetCounter2(uint32_t which) override;

private:
    void Queue(ZVG::CRefCountedBuffer* buffer); // takes over one reference, then wakes

    std::mutex m_mutex;
    std::function<void()> m_waker;
    std::function<void(const Bytes&)> m_onSend;
    std::deque<ZVG::CRefCountedBuffer*> m_queue;
    std::vector<Bytes> m_sent;
    std::vector<Bytes> m_posted;
    ZVG::ILinkStateHandler* m_receiver = nullptr;
    uint16_t m_connectResult = 0;
    bool m_connected = false;
    bool m_refuseSend = false;
    bool m_refusePost = false;
    uint32_t m_ticks = 0;
    uint32_t m_connects = 0;
    uint32_t m_disconnects = 0;
    uint32_t m_counter1 = 0;
    uint32_t m_counter2 = 0;
};

} // namespace ZTest
