#pragma once
// What the link server keeps for the application: the contexts of the outgoing queue (one
// message each, waiting to go out) and the application's pending asynchronous engine requests.
#include <cstdint>
#include <memory>

#include "protocol/runtime/RTAATree.h"
#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"
#include "protocol/tasks/Task.h"

namespace ZRS {

class COutgoingZRMessage;

// One outgoing message waiting in the queue. Until it is posted it holds the message (one
// reference); posting copies the message's bytes into the context and drops the message.
class CBaseAsyncContext {
public:
    static constexpr uint8_t kNotificationList = 0;
    static constexpr uint8_t kResultList = 1;

    // Takes over the caller's reference to the message.
    CBaseAsyncContext(COutgoingZRMessage* message, uint8_t selector);
    virtual ~CBaseAsyncContext();
    CBaseAsyncContext(const CBaseAsyncContext&) = delete;
    CBaseAsyncContext& operator=(const CBaseAsyncContext&) = delete;

    // Copies the message's bytes (start to write position) and drops the message; false when
    // there is no message or no memory for the copy.
    bool TakeMessageBytes();

    uint8_t GetSelector() const { return m_selector; }
    const uint8_t* GetBytes() const { return m_bytes.get(); }
    uint16_t GetLength() const { return m_length; }

    // Links of the queue's lists.
    CBaseAsyncContext* prev = nullptr;
    CBaseAsyncContext* next = nullptr;

private:
    ZVG::CRefPtr<COutgoingZRMessage> m_message;
    std::unique_ptr<uint8_t[]> m_bytes;
    uint16_t m_length = 0;
    uint8_t m_selector;
};

// A context that keeps engine objects alive until it is destroyed (counted references, released
// then; the last release deletes the object).
template <int N>
class CObjectsContext : public CBaseAsyncContext {
public:
    // Takes over one reference to each object given (none may be null).
    CObjectsContext(COutgoingZRMessage* message, uint8_t selector, ZVG::CTrashCanItem* const (&objects)[N])
        : CBaseAsyncContext(message, selector)
    {
        for (int i = 0; i < N; ++i)
            m_objects[i].Attach(objects[i]);
    }
    ~CObjectsContext() override;

private:
    ZVG::CRefPtr<ZVG::CTrashCanItem> m_objects[N];
};

// Notification contexts (the notification list) and asynchronous-result contexts (the result
// list, served first).
class CNHContext : public CBaseAsyncContext {
public:
    explicit CNHContext(COutgoingZRMessage* message) : CBaseAsyncContext(message, kNotificationList) {}
};
class CNHContext1CO : public CObjectsContext<1> {
public:
    CNHContext1CO(COutgoingZRMessage* message, ZVG::CTrashCanItem* object)
        : CObjectsContext<1>(message, kNotificationList, {object})
    {
    }
};
class CARHContext : public CBaseAsyncContext {
public:
    explicit CARHContext(COutgoingZRMessage* message) : CBaseAsyncContext(message, kResultList) {}
};
class CARHContext1CO : public CObjectsContext<1> {
public:
    CARHContext1CO(COutgoingZRMessage* message, ZVG::CTrashCanItem* object)
        : CObjectsContext<1>(message, kResultList, {object})
    {
    }
};
class CARHContext2CO : public CObjectsContext<2> {
public:
    CARHContext2CO(COutgoingZRMessage* message, ZVG::CTrashCanItem* first, ZVG::CTrashCanItem* second)
        : CObjectsContext<2>(message, kResultList, {first, second})
    {
    }
};

// One pending asynchronous engine request of the application, keyed by its call id.
class CIAsyncContext {
public:
    CIAsyncContext(ZVG::CRequestHandle request, uint32_t id, uint32_t tag) : m_request(request), m_id(id), m_tag(tag) {}
    virtual ~CIAsyncContext() = default;
    CIAsyncContext(const CIAsyncContext&) = delete;
    CIAsyncContext& operator=(const CIAsyncContext&) = delete;

    // Compared only: the engine may have deleted the task already.
    ZVG::CRequestHandle GetRequest() const { return m_request; }
    uint32_t GetId() const { return m_id; }
    uint32_t GetTag() const { return m_tag; }
    // The application cancelled the call: whatever the engine still reports only ends it.
    void MarkCancelled() { m_cancelled = true; }
    bool IsCancelled() const { return m_cancelled; }

    ZVG::CRTAANode<CIAsyncContext> treeLinks;

private:
    ZVG::CRequestHandle m_request;
    uint32_t m_id;
    uint32_t m_tag;
    bool m_cancelled = false;
};

struct AsyncCallTreeTraits {
    using Key = uint32_t;
    static ZVG::CRTAANode<CIAsyncContext>& Node(CIAsyncContext& item) { return item.treeLinks; }
    static uint32_t KeyOf(const CIAsyncContext& item) { return item.GetId(); }
    static int Compare(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

using AsyncCallTable = ZVG::CRTAATree<CIAsyncContext, AsyncCallTreeTraits>;

} // namespace ZRS
