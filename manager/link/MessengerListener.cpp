/*
 * Carries messages from any thread to the message thread through a first-in, first-out linked list
 * guarded by one critical section, with a JUCE AsyncUpdater doing the hand-off. PostMessage
 * appends at the tail and triggers the updater; the updater's callback pops from the head, calls
 * HandleMessage with the lock released and deletes each message afterwards. Voiding rewrites a
 * queued message's type instead of unlinking it, and the delivery loop discards such messages.
 */
#include "manager/link/MessengerListener.h"

BaseMessage::BaseMessage(int messageType, Target messageTarget)
    : MessengerBaseMessage(messageType), target(std::move(messageTarget))
{
}

BaseMessage::BaseMessage(int messageType, Target messageTarget, ZVG::CTrashCanItem* engineObject)
    : MessengerBaseMessage(messageType), object(engineObject), target(std::move(messageTarget))
{
}

BaseMessage::BaseMessage(Target messageTarget, int messageType, const ZVNS::DeviceID& deviceKey)
    : MessengerBaseMessage(messageType), key(deviceKey), target(std::move(messageTarget))
{
}

BaseMessage::BaseMessage(const BaseMessage& other)
    : MessengerBaseMessage(other), value(other.value), object(other.object), key(other.key), target(other.target)
{
}

// Releases the one reference held on the engine object.
BaseMessage::~BaseMessage() { object.Reset(); }

MessengerListener::MessengerListener() : async(*this) {}

MessengerListener::~MessengerListener() = default;

MessengerListener::Async::~Async()
{
    // Cancelled first, so no delivery is left to read the queue once it has been freed.
    cancelPendingUpdate();
    const juce::ScopedLock scope(lock);
    while (MessengerBaseMessage* message = head) {
        head = message->next;
        delete message;
    }
    tail = nullptr;
}

void MessengerListener::PostMessage(MessengerBaseMessage* message)
{
    if (!message)
        return;
    {
        const juce::ScopedLock scope(async.lock);
        // The new message becomes the tail, so its link must end the list.
        message->next = nullptr;
        if (async.tail)
            async.tail->next = message;
        else
            async.head = message;
        async.tail = message;
    }
    // Triggered outside the lock; triggers that come before delivery merge into one callback,
    // which drains every queued message.
    async.triggerAsyncUpdate();
}

void MessengerListener::VoidQueuedMessages(const std::function<bool(const MessengerBaseMessage&)>& which)
{
    const juce::ScopedLock scope(async.lock);
    for (MessengerBaseMessage* m = async.head; m; m = m->next) {
        // An empty predicate voids every queued message.
        if (!which || which(*m))
            m->type = MessengerBaseMessage::kVoidedType;
    }
}

int MessengerListener::GetQueuedCount()
{
    const juce::ScopedLock scope(async.lock);
    int n = 0;
    for (MessengerBaseMessage* m = async.head; m; m = m->next)
        ++n;
    return n;
}

void MessengerListener::Async::handleAsyncUpdate()
{
    const juce::ScopedLock scope(lock);
    while (MessengerBaseMessage* message = head) {
        head = message->next;
        // The tail is cleared together with the last pop, so the next PostMessage sets the head
        // instead of linking onto a deleted message.
        if (!head)
            tail = nullptr;
        message->next = nullptr;
        if (message->type == MessengerBaseMessage::kVoidedType) {
            delete message;
            continue;
        }
        // Delivered without the lock, so the handler can post (to this listener too).
        const juce::ScopedUnlock unlocked(lock);
        // The head is read again after relocking, so messages posted by the handler are delivered
        // in this same loop.
        owner.HandleMessage(*message);
        delete message;
    }
}
