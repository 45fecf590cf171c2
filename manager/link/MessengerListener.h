#pragma once
// Delivery to the GUI thread. Engine callbacks run on engine threads under the core lock; GUI
// components may only be touched on the message thread. A component that receives engine
// callbacks mixes in MessengerListener: the callback builds a message and posts it (any thread),
// and the listener hands it to HandleMessage later on the message thread, in posting order.
//
// Thread safety: PostMessage and VoidQueuedMessages from any thread; HandleMessage runs on the
// message thread without the queue lock, so it may post further messages.
#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>

#include "protocol/runtime/RefPtr.h"
#include "protocol/runtime/TrashCan.h"
#include "protocol/wire/ValueTypes.h"

namespace juce {
class Component;
}

// Root of every message a MessengerListener carries.
class MessengerBaseMessage {
public:
    // A voided message is deleted on delivery without reaching HandleMessage.
    static constexpr int kVoidedType = -9999;

    explicit MessengerBaseMessage(int messageType) : type(messageType) {}
    virtual ~MessengerBaseMessage() = default;
    MessengerBaseMessage(const MessengerBaseMessage& other) : type(other.type) {}
    MessengerBaseMessage& operator=(const MessengerBaseMessage&) = delete;

    int type;
    MessengerBaseMessage* next = nullptr; // link in a listener's queue
};

// The usual message: a type, a free value, optionally an engine object (one reference held), a
// device identifier and the component the message is for. The target is held weakly: GUI code
// passes its component, display-free code none.
class BaseMessage : public MessengerBaseMessage {
public:
    using Target = juce::WeakReference<juce::Component>;

    BaseMessage(int messageType, Target target);
    BaseMessage(int messageType, Target target, ZVG::CTrashCanItem* engineObject);
    BaseMessage(Target target, int messageType, const ZVNS::DeviceID& deviceKey);
    BaseMessage(const BaseMessage& other);
    ~BaseMessage() override;

    int value = 0;
    ZVG::CRefPtr<ZVG::CTrashCanItem> object;
    ZVNS::DeviceID key;
    Target target;
};

class MessengerListener {
public:
    MessengerListener();
    // Deletes every queued message undelivered and cancels a pending delivery.
    virtual ~MessengerListener();
    MessengerListener(const MessengerListener&) = delete;
    MessengerListener& operator=(const MessengerListener&) = delete;

    // Takes ownership of the message; any thread. Null is ignored.
    void PostMessage(MessengerBaseMessage* message);
    // Delivered on the message thread; the message is deleted after it returns.
    virtual void HandleMessage(MessengerBaseMessage& message) = 0;

    // For an owner about to drop its state: every message still queued is voided (deleted on
    // delivery, never handled). The predicate, when given, chooses which.
    void VoidQueuedMessages(const std::function<bool(const MessengerBaseMessage&)>& which = {});
    // Messages waiting for delivery.
    int GetQueuedCount();

    // Runs the pending delivery now (message thread), as the asynchronous update would.
    void DeliverPending() { async.handleUpdateNowIfNeeded(); }

private:
    class Async : public juce::AsyncUpdater {
    public:
        explicit Async(MessengerListener& listener) : owner(listener) {}
        ~Async() override;
        void handleAsyncUpdate() override;

        MessengerListener& owner;
        MessengerBaseMessage* head = nullptr;
        MessengerBaseMessage* tail = nullptr;
        juce::CriticalSection lock;
    };

    Async async;
};
