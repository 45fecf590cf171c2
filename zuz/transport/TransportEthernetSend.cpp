// The Ethernet transport's send side: windows per destination, acknowledgements, repetition and
// flow control, and the background thread that drives them.
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/os/EventLog.h"
#include "protocol/runtime/Clock.h"
#include "zuz/transport/TransportEthernet.h"

namespace ZUZ {

namespace {

// The addition is done in 64 bits, so that with a modulo of 2^32 the largest 32-bit value still
// wraps to 0 through the modulo rather than through overflow.
uint32_t NextSequence(uint32_t s) { return uint32_t((uint64_t(s) + 1) % kEthSequenceModulo); }

// Lock-free high-water mark. A failed compare_exchange_weak reloads seen, so the loop ends once
// the stored value is at least value or the exchange has stored it.
void RaiseTo(std::atomic<uint32_t>& maximum, uint32_t value)
{
    uint32_t seen = maximum.load();
    while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
    }
}

// A message the receiver takes: not empty, not above its limit.
bool FitsReceiver(const ZVG::CRefCountedBuffer* message)
{
    // A null message also fails.
    return message && message->GetSize() > 0 && message->GetSize() <= kEthMaxMessageSize;
}

} // namespace

// m_sendMutex is held across building and sending because both use the single m_sendBuffer. The
// result is false when the frame cannot be built (size 0) or the driver refuses it.
bool CTransportEthernet::Transmit(uint32_t flags, uint32_t sequence, const ZVG::CTransportAddress& destination,
                                  const CEthMessageView* messages, uint32_t count)
{
    ZVG::CNamedMutexLock lock(m_sendMutex);
    const uint32_t size = BuildFrame(flags, sequence, destination, messages, count);
    return size != 0 && SendBuiltFrame(size, destination);
}

// Callers hold m_sendMutex, since this writes m_sendBuffer. Returns 0 with no driver handle or
// when BuildEthFrame rejects the messages; only the second case counts kEthSentTooLarge.
uint32_t CTransportEthernet::BuildFrame(uint32_t flags, uint32_t sequence, const ZVG::CTransportAddress& destination,
                                        const CEthMessageView* messages, uint32_t count)
{
    if (!m_handle)
        return 0;
    const uint32_t size = BuildEthFrame(m_sendBuffer, flags, sequence, destination, m_ownAddress, messages, count);
    if (size == 0)
        Count(kEthSentTooLarge);
    return size;
}

bool CTransportEthernet::SendBuiltFrame(uint32_t size, const ZVG::CTransportAddress& destination)
{
    if (ZVEth_Send(m_handle, m_sendBuffer, size, destination.mac)) {
        Count(kEthSent);
        return true;
    }
    Count(kEthSentFailedApi);
    return false;
}

// Called after every attempt, ok or not. Both counters stop at 0xFF instead of wrapping, because
// transmissions == 0 marks a frame as never sent. firstTransmission is set only on the first try,
// so OnNak measures its refusal limit from there. framesSent counts only sends the driver
// accepted.
void CTransportEthernet::NoteTransmission(CWindow& window, CSendFrame& frame, bool ok)
{
    frame.lastTransmission = ZVG::GetMilliseconds32();
    if (frame.transmissions == 0)
        frame.firstTransmission = frame.lastTransmission;
    if (frame.transmissions < 0xFF)
        ++frame.transmissions;
    if (frame.unanswered < 0xFF)
        ++frame.unanswered;
    frame.sendFailed = !ok;
    if (ok)
        ++window.framesSent;
}

// Looks only at the first min(windowSize, frames.size()) frames. With windowSize 4 and six frames,
// if only frame 3 is unsent it is returned; if frames 2 and 3 are both unsent, or none is, the
// result is null.
CTransportEthernet::CSendFrame* CTransportEthernet::LoneNewFrame(CWindow& window)
{
    const size_t limit = window.windowSize < window.frames.size() ? window.windowSize : window.frames.size();
    CSendFrame* lone = nullptr;
    for (size_t i = 0; i < limit; ++i) {
        if (window.frames[i].transmissions != 0)
            continue;
        if (lone)
            return nullptr;
        lone = &window.frames[i];
    }
    return lone;
}

// Undoes the framesSent count of a frame already noted as sent when the driver then refused it.
// The decrement happens only while sendFailed is still false, so a repeated call cannot subtract
// twice. If the frame was acknowledged in the meantime it is not found and nothing changes.
void CTransportEthernet::MarkSendFailed(const ZVG::CTransportAddress& destination, uint32_t sequence)
{
    ZVG::CNamedMutexLock lock(m_tableMutex);
    CWindow* window = m_windows.Find(destination);
    if (!window)
        return;
    for (CSendFrame& frame : window->frames) {
        if (frame.sequence != sequence || frame.transmissions == 0)
            continue;
        if (!frame.sendFailed && window->framesSent > 0)
            --window->framesSent;
        frame.sendFailed = true;
        return;
    }
}

// The views point into the frame's own buffers, so the messages are not copied before Transmit
// builds the frame under the send lock.
bool CTransportEthernet::TransmitWindowFrame(CWindow& window, CSendFrame& frame, uint32_t flags)
{
    CEthMessageView views[kEthMaxMessagesPerFrame];
    for (uint32_t i = 0; i < frame.count; ++i) {
        views[i].data = frame.messages[i]->GetData();
        views[i].length = frame.messages[i]->GetSize();
    }
    const bool ok = Transmit(flags, frame.sequence, window.destination, views, frame.count);
    NoteTransmission(window, frame, ok);
    return ok;
}

// Rejects non-Ethernet addresses and null, empty or oversized messages, then queues the message in
// the destination's window, creating it (and first evicting one when the table is full) if needed.
// In caller-transmit mode the new frames may leave on this thread; whenever something is left
// unsent, the background thread is woken. Returns true once the message is queued, even if its
// send failed.
bool CTransportEthernet::SendTo(ZVG::CRefCountedBuffer* message, const ZVG::CTransportAddress& address)
{
    if (!message || address.type != ZVG::CTransportAddress::kTypeEthernet)
        return false;
    if (!FitsReceiver(message)) {
        Count(kEthSentTooLarge);
        if (m_handler)
            m_handler->OnTransportError(kTransportErrorMessageTooLarge);
        return false;
    }
    Count(kEthSentDirected);
    // Sending on this thread: held acknowledgements wait until the frame has left.
    struct CCallersFrame {
        // The destructor runs on every return path, including the failed Insert. It calls
        // AfterCallersFrame only when transport is set, which is exactly when m_callersSending was
        // incremented.
        CTransportEthernet* transport;
        ~CCallersFrame()
        {
            if (transport)
                transport->AfterCallersFrame();
        }
    } callersFrame{m_transmitOnCaller.load(std::memory_order_relaxed) ? this : nullptr};
    if (callersFrame.transport)
        m_callersSending.fetch_add(1);

    bool flowControl = false;
    bool sentNow = false;
    // The one new frame built under the table lock and handed to the driver after it (the send
    // lock held across), so that an acknowledgement arriving meanwhile does not wait for the send.
    uint32_t handedSize = 0;
    // Kept so that a driver refusal, found after the table lock is released, can be marked on the
    // right frame.
    uint32_t handedSequence = 0;
    bool handedCompletesWindow = false;
    {
        ZVG::CNamedMutexLock lock(m_tableMutex);
        CWindow* window = m_windows.Find(address);
        if (!window) {
            // Eviction only moves a window to m_detachedWindows; its notices and deletion happen
            // on the background thread's next ProcessAllWindows pass.
            if (m_windows.GetCount() >= kEthMaxWindows)
                EvictWindow(ZVG::GetMilliseconds32());
            window = new CWindow();
            window->destination = address;
            // A fresh number for every new window: a receiver that still holds the numbers of an
            // earlier window to us can never mistake this one's for repeats.
            window->nextSequence = m_nextWindowStart;
            // Added in 64 bits and then reduced, so the start wraps within the sequence space.
            m_nextWindowStart = uint32_t((uint64_t(m_nextWindowStart) + kEthWindowStartStep) % kEthSequenceModulo);
            window->lastActivity = ZVG::GetMilliseconds32();
            // If the insert fails, the window is deleted and the message is not queued.
            if (!m_windows.Insert(window)) {
                delete window;
                return false;
            }
        }
        // True while the window is at or above half its queue limit; the handler is told only
        // after the table lock is released.
        flowControl = AppendToWindow(*window, message);
        RaiseSendMaxima();
        // With room in the window the frame leaves now rather than after a wake of the
        // background thread on another CPU.
        if (m_transmitOnCaller.load(std::memory_order_relaxed) && !window->stopped) {
            const uint32_t flags = window->restartPending ? kEthSendDataRestart : kEthSendData;
            CSendFrame* lone = LoneNewFrame(*window);
            // With zero or several unsent frames in the window, they are all sent under the table
            // lock.
            if (!lone) {
                sentNow = TransmitNewFrames(*window, flags);
            } else {
                // Taken before the table is let go: frames reach the driver in the order they
                // were built.
                m_sendMutex.Lock();
                CEthMessageView views[kEthMaxMessagesPerFrame];
                for (uint32_t i = 0; i < lone->count; ++i)
                    views[i] = {lone->messages[i]->GetData(), lone->messages[i]->GetSize()};
                handedSize = BuildFrame(flags, lone->sequence, window->destination, views, lone->count);
                // Counted as sent now; a refusal by the driver is noted on the frame afterwards.
                NoteTransmission(*window, *lone, handedSize != 0);
                // When the build failed, the send lock is released at once; otherwise it stays
                // held until SendBuiltFrame below has finished.
                if (handedSize == 0) {
                    m_sendMutex.Unlock();
                } else {
                    handedSequence = lone->sequence;
                    // True when every queued frame lies inside the window, so nothing waits beyond
                    // it for the background thread.
                    handedCompletesWindow = window->frames.size() <= window->windowSize;
                }
            }
        }
    }
    // Only m_sendMutex is held here. On refusal MarkSendFailed takes the table lock again, and the
    // background thread's walk repeats the frame.
    if (handedSize != 0) {
        const bool ok = SendBuiltFrame(handedSize, address);
        m_sendMutex.Unlock();
        if (!ok)
            MarkSendFailed(address, handedSequence);
        sentNow = ok && handedCompletesWindow;
    }
    if (flowControl && m_handler)
        m_handler->OnFlowControl(true, address, false);
    // In background mode sentNow stays false, so every call wakes the thread.
    if (!sentNow)
        m_backgroundEvent.Set();
    return true;
}

// Sends the never-sent frames inside the window in order and stops at the first refusal. Returns
// true only if all of them left and the window covers every queued frame: with windowSize 2 and
// three frames the result is false even when both sends succeed.
bool CTransportEthernet::TransmitNewFrames(CWindow& window, uint32_t flags)
{
    const size_t limit = window.windowSize < window.frames.size() ? window.windowSize : window.frames.size();
    for (size_t i = 0; i < limit; ++i) {
        CSendFrame& frame = window.frames[i];
        if (frame.transmissions != 0)
            continue;
        if (!TransmitWindowFrame(window, frame, flags))
            return false; // the background thread repeats it
    }
    return limit == window.frames.size();
}

// A message joins the last frame only while that frame is unsent, has a free slot and would still
// fit kEthFrameMaxSize, so a frame is never changed once sent. Otherwise a new frame takes the
// next sequence. Flow control starts at half the queue limit: with queueLimit 64, every call from
// 32 messages on returns true, but m_flowControlCount is raised only on entry.
bool CTransportEthernet::AppendToWindow(CWindow& window, ZVG::CRefCountedBuffer* message)
{
    const uint32_t area = EthMessageAreaSize(message->GetSize());
    ++window.submitted;
    window.lastActivity = ZVG::GetMilliseconds32();
    CSendFrame* last = window.frames.empty() ? nullptr : &window.frames.back();
    if (last && last->transmissions == 0 && last->count < kEthMaxMessagesPerFrame &&
        EthFrameSize(last->messageArea + area) <= kEthFrameMaxSize) {
        last->messages[last->count++].Reset(message);
        last->messageArea += area;
    } else {
        CSendFrame frame;
        frame.messages[0].Reset(message);
        frame.count = 1;
        frame.messageArea = area;
        frame.sequence = window.nextSequence;
        window.nextSequence = NextSequence(window.nextSequence);
        window.frames.push_back(std::move(frame));
        m_framesWaiting.fetch_add(1);
    }
    ++window.messagesWaiting;
    m_messagesWaiting.fetch_add(1);
    if (window.messagesWaiting >= window.queueLimit / 2) {
        if (!window.inFlowControl) {
            window.inFlowControl = true;
            m_flowControlCount.fetch_add(1);
            Count(kEthTxFlowControlActivations);
        }
        return true;
    }
    return false;
}

// The two totals are loaded separately, so the two marks may come from slightly different moments.
void CTransportEthernet::RaiseSendMaxima()
{
    RaiseTo(m_maxMessagesWaiting, m_messagesWaiting.load());
    RaiseTo(m_maxFramesWaiting, m_framesWaiting.load());
}

// No window, acknowledgement or repetition: the message goes out at once with
// kEthBroadcastSequence, and the result is the driver's.
bool CTransportEthernet::Broadcast(ZVG::CRefCountedBuffer* message)
{
    if (!message)
        return false;
    if (!FitsReceiver(message)) {
        Count(kEthSentTooLarge);
        if (m_handler)
            m_handler->OnTransportError(kTransportErrorMessageTooLarge);
        return false;
    }
    Count(kEthSentBroadcast);
    CEthMessageView view{message->GetData(), message->GetSize()};
    return Transmit(kEthSendBroadcast, kEthBroadcastSequence, m_broadcastAddress, &view, 1);
}

void CTransportEthernet::ReleaseFrame(CSendFrame& frame)
{
    for (uint32_t i = 0; i < frame.count; ++i) {
        frame.messages[i].Reset();
    }
    frame.count = 0;
}

// Keeps the window's counts and the global counts in step with the queue. frames must not be
// empty.
void CTransportEthernet::RemoveFirstFrame(CWindow& window)
{
    CSendFrame& first = window.frames.front();
    window.messagesWaiting -= first.count;
    m_messagesWaiting.fetch_sub(first.count);
    m_framesWaiting.fetch_sub(1);
    ReleaseFrame(first);
    window.frames.pop_front();
}

void CTransportEthernet::AcknowledgeFirst(CWindow& window)
{
    // The reset makes the later frames count as never sent, so TransmitNewFrames sends them again.
    if (window.frames.front().transmissions > 1) {
        // The receiver dropped what followed a lost frame: send it again.
        for (size_t i = 1; i < window.frames.size(); ++i)
            window.frames[i].transmissions = window.frames[i].unanswered = 0;
    }
    RemoveFirstFrame(window);
    // An acknowledgement shows the receiver accepted our numbering, so later frames use
    // kEthSendData.
    window.restartPending = false;
}

// Each field is applied only when its masked bits do not exceed the matching maximum; otherwise
// the previous value stays. The window is 1 << field, so field 3 gives 8 frames. The queue limit
// is kEthQueueLimitUnit << k and the resume threshold scales with the same k, unless the limit
// exceeds kEthMaxQueueLimit, in which case both take their fixed maxima.
void CTransportEthernet::ApplyReceiverParameters(CWindow& window, uint32_t flags)
{
    if ((flags & kEthWindowMask) <= kEthWindowMaxField)
        window.windowSize = uint16_t(1u << ((flags >> kEthWindowShift) & 0xF));
    if ((flags & kEthQueueMask) <= kEthQueueMaxField) {
        const uint32_t k = (flags >> kEthQueueShift) & 0xF;
        const uint32_t limit = kEthQueueLimitUnit << k;
        if (limit > kEthMaxQueueLimit) {
            window.queueLimit = kEthMaxQueueLimit;
            window.resumeThreshold = kEthMaxResumeThreshold;
        } else {
            window.queueLimit = limit;
            window.resumeThreshold = kEthResumeThresholdUnit << k;
        }
    }
}

// Returns false only for an unknown source. A match on the first sent frame removes it and applies
// the receiver's parameters. A match on a later sent frame removes that frame and all before it: a
// match at index 2 removes three frames, and applies no parameters. Any other sequence is ignored.
bool CTransportEthernet::OnAck(const ZVG::CTransportAddress& source, uint32_t sequence, uint32_t flags)
{
    ZVG::CNamedMutexLock lock(m_tableMutex);
    CWindow* window = m_windows.Find(source);
    if (!window)
        return false;
    if (window->frames.empty())
        return true;
    // Requiring transmissions > 0 keeps a frame that was reset for resending, or never sent, from
    // being removed by a stale number.
    if (window->frames.front().sequence == sequence && window->frames.front().transmissions > 0) {
        window->lastActivity = ZVG::GetMilliseconds32();
        AcknowledgeFirst(*window);
        ApplyReceiverParameters(*window, flags);
    } else {
        // Cumulative: a later frame that was sent carries the number.
        for (size_t i = 1; i < window->frames.size(); ++i) {
            if (window->frames[i].sequence != sequence || window->frames[i].transmissions == 0)
                continue;
            for (size_t k = 0; k <= i; ++k)
                RemoveFirstFrame(*window);
            window->restartPending = false;
            break;
        }
    }
    // What now fits in the window leaves at once, rather than after a wake of the background
    // thread (a frame the driver refuses is repeated by that thread's walk).
    if (m_transmitOnCaller.load(std::memory_order_relaxed) && !window->stopped)
        TransmitNewFrames(*window, window->restartPending ? kEthSendDataRestart : kEthSendData);
    return true;
}

// Acts only on a number matching the first frame. unanswered is reset only within
// kEthRefusedLimitMs of the first try, so a receiver that keeps refusing still runs out of tries.
// Stop pauses the window until Resume arrives or ProcessWindow sees kEthStopPauseMs pass.
// Duplicate means the receiver already holds the frame, so it counts as an acknowledgement.
// Parameters are applied whatever the reason.
void CTransportEthernet::OnNak(const ZVG::CTransportAddress& source, uint32_t sequence, uint32_t flags)
{
    ZVG::CNamedMutexLock lock(m_tableMutex);
    CWindow* window = m_windows.Find(source);
    if (!window || window->frames.empty() || window->frames.front().sequence != sequence)
        return;
    const uint32_t now = ZVG::GetMilliseconds32();
    window->lastActivity = now;
    // The receiver answered: its tries start again, within the limit for a refusing receiver.
    CSendFrame& first = window->frames.front();
    if (first.transmissions > 0 && ZVG::ElapsedMs32(now, first.firstTransmission) < kEthRefusedLimitMs)
        first.unanswered = 0;
    switch (flags & kEthNakReasonMask) {
    case kEthNakStop:
        window->stopped = true;
        window->stopTime = now;
        Count(kEthFlowControlRequestsReceived);
        break;
    case kEthNakResume:
        window->stopped = false;
        break;
    case kEthNakDuplicate:
        if (window->frames.front().transmissions > 0)
            AcknowledgeFirst(*window);
        break;
    default:
        break;
    }
    ApplyReceiverParameters(*window, flags);
}

// Returns true when the window must be given up. Only the first frame is repeated. After a driver
// refusal the wait doubles: after 3 tries it must exceed 1 << 4 = 16 ms, and from 31 tries on no
// wait is long enough. Otherwise the wait is kEthRepeatMs. A due repeat uses up this pass, so no
// new frames leave in it.
bool CTransportEthernet::ProcessWindow(CWindow& window, uint32_t now)
{
    if (window.frames.empty())
        return false;
    if (window.stopped) {
        if (ZVG::ElapsedMs32(now, window.stopTime) < kEthStopPauseMs)
            return false;
        window.stopped = false;
    }
    // Until the receiver has acknowledged our numbering, every transmission asks it to accept it.
    const uint32_t flags = window.restartPending ? kEthSendDataRestart : kEthSendData;
    CSendFrame& first = window.frames.front();
    if (first.transmissions > 0) {
        const uint32_t elapsed = ZVG::ElapsedMs32(now, first.lastTransmission);
        const uint32_t t = first.transmissions;
        const bool due = first.sendFailed ? elapsed > (t + 1 < 32 ? (1u << (t + 1)) : 0xFFFFFFFFu)
                                          : elapsed > kEthRepeatMs;
        if (due) {
            if (first.unanswered >= (first.sendFailed ? kEthMaxFailedTransmissions : kEthMaxTransmissions)) {
                // Counted before DetachWindow clears the window and zeroes messagesWaiting.
                m_counters[kEthSentRemoved].fetch_add(window.messagesWaiting, std::memory_order_relaxed);
                Count(kEthSentTooManyRetries);
                return true;
            }
            TransmitWindowFrame(window, first, flags);
            return false;
        }
    }
    TransmitNewFrames(window, flags);
    return false;
}

void CTransportEthernet::ClearWindow(CWindow& window)
{
    while (!window.frames.empty())
        RemoveFirstFrame(window);
    // Any later transmission from this window would carry kEthSendDataRestart.
    window.restartPending = true;
}

// Windows to give up are collected first, so the table is not changed while First/Next walk it.
// The detached list, which also holds windows evicted by SendTo since the last pass, is swapped
// out under the lock. Its notices are then delivered after the lock is released.
void CTransportEthernet::ProcessAllWindows()
{
    std::vector<std::pair<CWindow*, uint8_t>> detached;
    {
        ZVG::CNamedMutexLock lock(m_tableMutex);
        const uint32_t now = ZVG::GetMilliseconds32();
        // Every window due in this pass is given up in it, so a burst of unanswered destinations
        // is gone within a pass rather than one per tick.
        std::vector<CWindow*> givenUp;
        for (CWindow* w = m_windows.First(); w; w = m_windows.Next(w))
            if (ProcessWindow(*w, now))
                givenUp.push_back(w);
        for (CWindow* w : givenUp)
            DetachWindow(w, true);
        detached.swap(m_detachedWindows);
    }
    NotifyDetached(detached);
}

// Caller holds the table lock. The given-up count is saved before ClearWindow zeroes
// messagesWaiting. The window is not deleted here; NotifyDetached deletes it after sending its
// notices.
void CTransportEthernet::DetachWindow(CWindow* window, bool lost)
{
    uint8_t notices = lost ? kDetachedLost : 0;
    if (lost)
        window->messagesGivenUp = window->messagesWaiting;
    ClearWindow(*window);
    m_windows.Remove(window->destination);
    if (window->inFlowControl) {
        window->inFlowControl = false;
        m_flowControlCount.fetch_sub(1);
        notices |= kDetachedFlowControl;
    }
    m_detachedWindows.emplace_back(window, notices);
}

// Prefers the longest-inactive window with nothing waiting, and falls back to the oldest overall
// only when every window has messages. The background event makes the next pass deliver the
// detached window's notices soon.
void CTransportEthernet::EvictWindow(uint32_t now)
{
    CWindow* oldestIdle = nullptr;
    CWindow* oldest = nullptr;
    for (CWindow* w = m_windows.First(); w; w = m_windows.Next(w)) {
        const uint32_t age = ZVG::ElapsedMs32(now, w->lastActivity);
        if (!oldest || age > ZVG::ElapsedMs32(now, oldest->lastActivity))
            oldest = w;
        if (w->messagesWaiting == 0 && (!oldestIdle || age > ZVG::ElapsedMs32(now, oldestIdle->lastActivity)))
            oldestIdle = w;
    }
    CWindow* victim = oldestIdle ? oldestIdle : oldest;
    if (!victim)
        return;
    // A window with messages still waiting is given up as if its repeats had run out.
    DetachWindow(victim, victim->messagesWaiting != 0);
    Count(kEthSentWindowEvicted);
    m_backgroundEvent.Set();
}

// Runs without the table lock. Each window is logged if it lost messages, gets its flow-control
// release (marked last) and address-lost notices, and is then deleted.
void CTransportEthernet::NotifyDetached(std::vector<std::pair<CWindow*, uint8_t>>& detached)
{
    for (auto& [window, notices] : detached) {
        if (window->messagesGivenUp) {
            uint8_t mac[ZVG::CTransportAddress::kMACSize] = {};
            window->destination.GetMAC(mac);
            // Six two-digit hex pairs, five colons and the terminator.
            char text[18];
            std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                          mac[5]);
            ZVG::ReportEventLog(kTransportEventSource, ZVG::kEventLogWarning,
                                u"Ethernet transport gave up %u message(s) for %hs: they were not acknowledged",
                                unsigned(window->messagesGivenUp), text);
        }
        if (m_handler) {
            if (notices & kDetachedFlowControl)
                m_handler->OnFlowControl(false, window->destination, true);
            if (notices & kDetachedLost)
                m_handler->OnAddressLost(window->destination);
        }
        delete window;
    }
    detached.clear();
}

// Drops at most one window per call: one with nothing waiting and no activity for
// kEthWindowIdleMs. It is not reported as lost, and it is deleted here rather than passed through
// the detached list.
void CTransportEthernet::DropIdleWindow(uint32_t now)
{
    CWindow* dropped = nullptr;
    {
        ZVG::CNamedMutexLock lock(m_tableMutex);
        for (CWindow* w = m_windows.First(); w; w = m_windows.Next(w)) {
            if (w->messagesWaiting == 0 && ZVG::ElapsedMs32(now, w->lastActivity) >= kEthWindowIdleMs) {
                dropped = w;
                break;
            }
        }
        if (!dropped)
            return;
        ClearWindow(*dropped);
        m_windows.Remove(dropped->destination);
        if (dropped->inFlowControl)
            m_flowControlCount.fetch_sub(1);
    }
    // Already removed from the table, so no other path can reach it here.
    if (dropped->inFlowControl && m_handler)
        m_handler->OnFlowControl(false, dropped->destination, true);
    delete dropped;
}

// Windows awaiting their notices are deleted without them, then every window is cleared and
// deleted before the global totals are zeroed.
void CTransportEthernet::ClearWindows()
{
    ZVG::CNamedMutexLock lock(m_tableMutex);
    for (auto& detached : m_detachedWindows)
        delete detached.first;
    m_detachedWindows.clear();
    while (CWindow* w = m_windows.First()) {
        ClearWindow(*w);
        m_windows.Remove(w->destination);
        delete w;
    }
    m_messagesWaiting.store(0);
    m_framesWaiting.store(0);
    m_flowControlCount.store(0);
}

// Entry happens at half the queue limit, but release waits until messagesWaiting falls to
// resumeThreshold. The unlocked check skips the lock when nothing is held, and the walk stops once
// the count reaches zero. The handler is called outside the lock, and only the last notice is
// flagged true.
void CTransportEthernet::ReleaseFlowControl()
{
    if (m_flowControlCount.load() == 0)
        return;
    std::vector<ZVG::CTransportAddress> released;
    {
        ZVG::CNamedMutexLock lock(m_tableMutex);
        for (CWindow* w = m_windows.First(); w && m_flowControlCount.load() > 0; w = m_windows.Next(w)) {
            if (w->inFlowControl && w->messagesWaiting <= w->resumeThreshold) {
                w->inFlowControl = false;
                m_flowControlCount.fetch_sub(1);
                released.push_back(w->destination);
            }
        }
    }
    if (!m_handler)
        return;
    for (size_t i = 0; i < released.size(); ++i)
        m_handler->OnFlowControl(false, released[i], i + 1 == released.size());
}

void CTransportEthernet::ReliefStep()
{
    ReleaseFlowControl();
    // With no source stopped there is nobody to resume: no lock is taken, so the receive thread,
    // which runs this after every frame, never meets the owner taking its messages from the queues.
    if (m_stoppedSources.load(std::memory_order_relaxed) == 0)
        return;
    if (GetReceiveQueueTotal() > kEthReceiveQueueResumeLimit)
        return;
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    // Checked again under the lock, since the count may have changed after the unlocked read.
    if (m_stoppedSources == 0)
        return;
    for (CSource* s = m_sources.First(); s; s = m_sources.Next(s)) {
        if (!s->stopped)
            continue;
        // A source whose resume send fails stays stopped and is tried again on the next call.
        if (Transmit(kEthSendResume, NextSequence(s->lastSequence), s->address, nullptr, 0)) {
            s->stopped = false;
            --m_stoppedSources;
        }
    }
}

void CTransportEthernet::OnThreadTimeout()
{
    const uint16_t previous = m_ticks++;
    // previous starts at 0, so cleanup runs on the first tick and then every kEthCleanupTicks
    // ticks. Windows and relief are handled on every tick.
    if (previous % kEthCleanupTicks == 0) {
        RemoveOldSources(false);
        DropIdleWindow(ZVG::GetMilliseconds32());
    }
    ProcessAllWindows();
    ReliefStep();
    // The receive thread sends held acknowledgements on time; this covers a driver without a timed
    // wait.
    OnReceiveIdle();
}

void CTransportEthernet::OnThreadEvent() { ProcessAllWindows(); }

// Snapshot under the table lock; false for an unknown destination or a null info.
bool CTransportEthernet::GetWindowInfo(const ZVG::CTransportAddress& destination, CEthWindowInfo* info)
{
    ZVG::CNamedMutexLock lock(m_tableMutex);
    const CWindow* w = m_windows.Find(destination);
    if (!w || !info)
        return false;
    info->destination = w->destination;
    info->windowSize = w->windowSize;
    info->queueLimit = w->queueLimit;
    info->resumeThreshold = w->resumeThreshold;
    info->nextSequence = w->nextSequence;
    info->messagesWaiting = w->messagesWaiting;
    info->framesWaiting = uint32_t(w->frames.size());
    info->stopped = w->stopped;
    info->inFlowControl = w->inFlowControl;
    info->restartPending = w->restartPending;
    return true;
}

uint32_t CTransportEthernet::GetWindowCount()
{
    ZVG::CNamedMutexLock lock(m_tableMutex);
    return m_windows.GetCount();
}

} // namespace ZUZ
