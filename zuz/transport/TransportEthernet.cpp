// The Ethernet transport: opening and closing, the receive path and the statistics.
#include "zuz/transport/TransportEthernet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/runtime/Clock.h"
#include "protocol/runtime/ThreadManager.h"
#include "protocol/wire/WireCodec.h"

namespace ZUZ {

namespace {

// The all-ones MAC; the constructor builds m_broadcastAddress from it with qualifier 0.
constexpr uint8_t kBroadcastMac[ZVG::CTransportAddress::kMACSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kPriorityFlagsOffset = 2; // the frame flags word of a serialised protocol frame
// Messages shorter than this have no flags word to read and are given priority 0 in
// OnFrameReceived.
constexpr uint32_t kPriorityMinLength = 4;

// Maps a message priority to its receive queue, high to 0, medium to 1 and low to 2. Receive walks
// the queues in index order, so higher priorities are handed out first. Any other value gives -1,
// and OnFrameReceived then discards the message without counting it.
int QueueIndex(uint8_t priority)
{
    switch (priority) {
    case kEthPriorityHigh:
        return 0;
    case kEthPriorityMedium:
        return 1;
    case kEthPriorityLow:
        return 2;
    default:
        return -1;
    }
}

// Builds the transport address of a frame's sender from its MAC. The second argument of SetMAC is
// the qualifier, as Open passes m_ownAddress.qualifier there; sender addresses always get 0.
ZVG::CTransportAddress EthernetAddress(const uint8_t* mac)
{
    ZVG::CTransportAddress a;
    a.SetMAC(mac, 0);
    return a;
}

// Steps a sequence number around the circle of kEthSequenceModulo values. The sum is taken in 64
// bits so it cannot wrap before the modulo is applied; for example, s = kEthSequenceModulo - 1
// gives 0.
uint32_t NextSequence(uint32_t s) { return uint32_t((uint64_t(s) + 1) % kEthSequenceModulo); }

} // namespace

// The first window's sequence start comes from the millisecond clock reduced into the sequence
// range, not from a fixed number.
CTransportEthernet::CTransportEthernet(ZVG::CNamedEvent* wakeEvent, ITransportNotificationHandler* handler,
                                       ZVG::CThreadManager* threadManager, IBootLoaderManager* bootLoaderManager)
    : CTransport(ZVG::CTransportAddress::kTypeEthernet, wakeEvent),
      m_handler(handler),
      m_threadManager(threadManager),
      m_bootLoaderManager(bootLoaderManager),
      m_nextWindowStart(ZVG::GetMilliseconds32() % kEthSequenceModulo)
{
    m_broadcastAddress.SetMAC(kBroadcastMac, 0);
}

// Close removes only sources past their timeout; the second call, with all set, deletes every
// remaining source record and drops any acknowledgement it still held.
CTransportEthernet::~CTransportEthernet()
{
    Close();
    RemoveOldSources(true);
}

// Only fills in the background thread's description (handler, wake event, period, priority);
// nothing starts here. Open starts the thread when asked to, so Init must run before it. Always
// returns true.
bool CTransportEthernet::Init()
{
    m_backgroundThread.handler.store(this);
    m_backgroundThread.event = &m_backgroundEvent;
    m_backgroundThread.name = kEthBackgroundThreadName;
    m_backgroundThread.period = kEthBackgroundPeriodMs;
    m_backgroundThread.priority = ZVG::kThreadPriorityTimeCritical;
    m_backgroundThread.manager = m_threadManager;
    return true;
}

// Fails for a null adapter name or when the transport is already open. Each later failure goes
// through Close, which undoes whatever part of the opening has been done.
bool CTransportEthernet::Open(const char16_t* adapterName, bool startBackgroundThread)
{
    if (!adapterName || IsOpen())
        return false;
    m_adapterName = adapterName;
    ZVETH_HANDLE handle = ZVEth_Open(adapterName);
    if (!handle) {
        Close();
        return false;
    }
    {
        // The handle is published under the send lock because SendPassThrough and Close read it
        // under the same lock.
        ZVG::CNamedMutexLock lock(m_sendMutex);
        m_handle = handle;
    }
    uint8_t mac[ZVG::CTransportAddress::kMACSize] = {};
    // The adapter's own MAC is kept so OnFrameReceived can recognise and drop frames this computer
    // sent itself.
    if (!ZVEth_GetInterfaceMac(handle, mac)) {
        Close();
        return false;
    }
    std::memcpy(m_ownMac, mac, sizeof mac);
    m_ownAddress.SetMAC(mac, m_ownAddress.qualifier);
    m_open.store(true);
    // Received frames land in m_receiveBuffer; both callbacks get this object back as their
    // context.
    if (!ZVEth_StartReceiveWithIdle(handle, m_receiveBuffer, &CTransportEthernet::ReceiveCallback,
                                    &CTransportEthernet::IdleCallback, this)) {
        Close();
        return false;
    }
    // With startBackgroundThread false, no background thread runs and m_transmitOnCaller stays
    // false.
    if (startBackgroundThread && !m_backgroundThread.Start()) {
        Close();
        return false;
    }
    // Set only once everything is running. OnFrameReceived reads it to decide whether an
    // acknowledgement must wake the background event.
    m_transmitOnCaller.store(startBackgroundThread);
    return true;
}

// Can be called at any time, also when nothing is open: a null handle skips the adapter calls. The
// background thread is stopped first, then receiving, then the handle is cleared, then the adapter
// is closed, and finally the source table, the receive queues and the send windows are cleared.
// Always returns true.
bool CTransportEthernet::Close()
{
    m_transmitOnCaller.store(false);
    m_backgroundThread.Stop();
    ZVETH_HANDLE handle;
    {
        ZVG::CNamedMutexLock lock(m_sendMutex);
        handle = m_handle;
    }
    // Not under "TransEth_Send": the receive thread may be waiting for it to send an answer.
    if (handle)
        ZVEth_StopReceive(handle);
    // With the receive thread gone, what it still held is answered: nothing accepted is left for
    // the sender to repeat.
    SendHeldAcknowledgements();
    {
        // From here on SendPassThrough finds no handle and returns false, and IsOpen reports
        // closed.
        ZVG::CNamedMutexLock lock(m_sendMutex);
        m_handle = nullptr;
        m_open.store(false);
    }
    // The adapter is closed only after the handle was cleared under the send lock, so no sender
    // holding that lock can still be using it.
    if (handle)
        ZVEth_Close(handle);
    m_adapterName.clear();
    // Only sources past kEthSourceTimeoutMs go; the others stay in the table, and the destructor
    // removes them.
    RemoveOldSources(false);
    DiscardReceived();
    ClearWindows();
    return true;
}

// Lock-free read of the flag that Open sets and Close clears.
bool CTransportEthernet::IsOpen() const { return m_open.load(); }

// When closed, returns false and leaves *address untouched.
bool CTransportEthernet::GetOwnAddress(ZVG::CTransportAddress* address) const
{
    if (!IsOpen())
        return false;
    *address = m_ownAddress;
    return true;
}

// Null when closed. The pointer refers to m_adapterName, so it holds only until the next Open or
// Close changes that string.
const char16_t* CTransportEthernet::GetAdapterName() const { return IsOpen() ? m_adapterName.c_str() : nullptr; }

// The frame is always read from m_receiveBuffer, the buffer given to ZVEth_StartReceiveWithIdle;
// length is its size in bytes.
void CTransportEthernet::ReceiveCallback(void* context, uint32_t length, const uint8_t* senderMac)
{
    auto* self = static_cast<CTransportEthernet*>(context);
    self->OnFrameReceived(self->m_receiveBuffer, length, senderMac);
}

// Returns, in milliseconds, how long the receive thread may wait before calling back while no
// frame arrives.
uint32_t CTransportEthernet::IdleCallback(void* context)
{
    return static_cast<CTransportEthernet*>(context)->OnReceiveIdle();
}

// Adds one to the counter that matches a frame reader error; None counts nothing.
void CTransportEthernet::CountFrameError(EEthFrameError error)
{
    switch (error) {
    case EEthFrameError::TooSmall:
        Count(kEthReceivedTooSmall);
        break;
    case EEthFrameError::InvalidSize:
        Count(kEthReceivedInvalidSize);
        break;
    case EEthFrameError::TooLarge:
        Count(kEthReceivedTooLarge);
        break;
    case EEthFrameError::CheckFailed:
        Count(kEthReceivedCheckFailed);
        break;
    case EEthFrameError::UnknownClass:
        Count(kEthReceivedUnknownClass);
        break;
    case EEthFrameError::BadVersion:
        Count(kEthReceivedBadVersion);
        break;
    case EEthFrameError::None:
        break;
    }
}

// Runs on the receive thread for each frame. Frames without a sender MAC, and frames from this
// computer, are dropped. Frames that fail the reader's check are counted and dropped. Pass-through
// frames go to the boot-loader manager. Acknowledgements and refusals feed the send side. Data
// frames have their messages copied out, checked against their source when sequenced, queued by
// priority, and then answered.
void CTransportEthernet::OnFrameReceived(const uint8_t* payload, uint32_t length, const uint8_t* senderMac)
{
    if (!senderMac)
        return;
    if (std::memcmp(senderMac, m_ownMac, sizeof m_ownMac) == 0) {
        Count(kEthReceivedLoopback);
        return;
    }
    CEthFrameReader reader;
    EEthFrameError error = reader.Check(payload, length);
    if (error != EEthFrameError::None) {
        CountFrameError(error);
        return;
    }
    if (reader.IsPassThrough()) {
        if (m_bootLoaderManager)
            m_bootLoaderManager->OnPipeMessage(payload, length - kEthCheckSize, senderMac);
        return;
    }
    error = reader.Classify();
    if (error != EEthFrameError::None) {
        CountFrameError(error);
        return;
    }

    const uint32_t flags = reader.GetFlags();
    const uint32_t sequence = reader.GetSequence();
    const ZVG::CTransportAddress sender = EthernetAddress(senderMac);
    if (flags & kEthFlagAck) {
        if (!OnAck(sender, sequence, flags))
            Count(kEthReceivedInvalidAck);
        // With the background thread running, the acknowledgement sent what now fits in the
        // window itself. Otherwise the owner's walk has work only when frames still wait in some
        // window; an acknowledgement of the last one needs no wake.
        if (!m_transmitOnCaller.load(std::memory_order_relaxed) && m_framesWaiting.load() != 0)
            m_backgroundEvent.Set();
        Count(kEthReceivedAck);
        return;
    }
    // A refusal always wakes the background event, whether or not frames are waiting.
    if (flags & kEthFlagNak) {
        OnNak(sender, sequence, flags);
        m_backgroundEvent.Set();
        Count(kEthReceivedNak);
        return;
    }

    ZVG::CTransportAddress destination, source;
    uint16_t count = 0;
    // A header that cannot be read is counted as too small.
    if (!reader.ReadHeader(&destination, &source, &count)) {
        Count(kEthReceivedTooSmall);
        return;
    }

    // The messages are taken out before the source record moves on, so a frame that cannot be
    // delivered (format or memory) is never recorded as received and its sender repeats it.
    const bool sequenced = (flags & kEthFlagSequenced) != 0;
    // The receive thread's own list, kept from frame to frame so a frame allocates no list.
    std::vector<CReceivedMessage>& entries = m_receivedEntries;
    // Whatever the previous frame left in the list goes first.
    entries.clear();
    bool formatError = false;
    bool memoryError = false;
    for (uint32_t i = 0; i < count; ++i) {
        CEthMessageView view;
        error = reader.NextMessage(&view);
        if (error != EEthFrameError::None) {
            CountFrameError(error);
            formatError = true;
            break;
        }
        CReceivedMessage entry;
        entry.sender = sender;
        entry.frameSource = source;
        entry.frameDestination = destination;
        entry.sequence = sequence;
        // Only the first message of a sequenced frame is marked.
        entry.firstOfSequenced = (sequenced && i == 0) ? 1 : 0;
        // The priority is the masked flags byte at offset 2. A 3-byte message, for example, has no
        // such byte and gets 0.
        entry.priority = view.length >= kPriorityMinLength
                             ? uint8_t(view.data[kPriorityFlagsOffset] & kEthPriorityMask)
                             : uint8_t(0);
        // When a buffer cannot be made, the copy stops there. The messages copied so far are never
        // queued: queueing below needs no memory error.
        entry.message.Attach(ZVG::CRefCountedBuffer::Create(view.length));
        if (!entry.message) {
            memoryError = true;
            break;
        }
        std::memcpy(entry.message->GetData(), view.data, view.length);
        entries.push_back(std::move(entry));
    }
    auto releaseEntries = [&entries] { entries.clear(); };
    // On a format error nothing is queued and no answer goes out, even for a sequenced frame; the
    // source record is not advanced either.
    if (formatError) {
        releaseEntries();
        return;
    }

    // Unsequenced frames, and frames with a memory error, skip the source check, so a memory error
    // never moves the record on and the repeated frame is still accepted.
    int check = kSourceAccepted;
    // A restart needs all the bits of kEthRestartMask, not just one of them.
    const bool restart = (flags & kEthRestartMask) == kEthRestartMask;
    bool newSource = false;
    if (sequenced && !memoryError) {
        check = CheckSource(source, sequence, restart, &newSource);
        // A dropped frame gets no answer at all.
        if (check == kSourceDrop) {
            Count(kEthReceivedMoreThanOnce);
            releaseEntries();
            return;
        }
    }

    bool queued = false;
    // Duplicates and stopped frames are not queued; they get a refusal below instead.
    if (!memoryError && check == kSourceAccepted) {
        ZVG::CNamedMutexLock lock(m_receiveMutex);
        for (CReceivedMessage& e : entries) {
            const int index = QueueIndex(e.priority);
            if (index < 0) {
                e.message.Reset();
                continue;
            }
            if (!sequenced) {
                // Unsequenced messages (broadcasts) are capped at kEthReceiveUnsequencedLimit in
                // the queues together. Receive lowers the count when it hands one out.
                if (m_unsequencedQueued >= kEthReceiveUnsequencedLimit) {
                    Count(kEthReceivedUnsequencedDropped);
                    e.message.Reset();
                    continue;
                }
                e.unsequenced = 1;
                ++m_unsequencedQueued;
            }
            m_receiveQueues[index].push_back(std::move(e));
            Count(kEthReceived);
            queued = true;
        }
        // Moved-from entries are cleared here; the call below also releases every copy when
        // nothing was queued.
        entries.clear();
    }
    releaseEntries();

    // The frame goes on before the answer: its delivery is what the sender waits for, and the
    // acknowledgement only frees the sender's window (its repeat waits far longer than this).
    // Delivered on this thread when the owner is free; otherwise its thread is woken.
    if (queued && !(m_handler && m_handler->OnMessagesQueued()) && m_wakeEvent)
        m_wakeEvent->Set();
    // Only sequenced frames are answered: an acknowledgement, a plain refusal after a memory
    // error, or a duplicate or stop refusal from CheckSource.
    if (sequenced) {
        uint32_t answer = kEthSendAck;
        if (memoryError)
            answer = kEthSendNak;
        else if (check == kSourceDuplicate)
            answer = kEthSendNakDuplicate;
        else if (check == kSourceStop)
            answer = kEthSendNakStop;
        // The last argument lets the acknowledgement be held. The first frame from a new source,
        // or a restart, is always answered at once.
        AnswerSequenced(source, sender, sequence, answer, !newSource && !restart);
        ReliefStep();
    }
}

// Sorts one sequenced frame into accepted, duplicate, stop or drop, and advances the source's
// record only when it is accepted. The queue total is read before the source lock is taken, so the
// receive lock is never taken inside it here.
int CTransportEthernet::CheckSource(const ZVG::CTransportAddress& source, uint32_t sequence, bool restart,
                                    bool* isNew)
{
    *isNew = false;
    if (sequence > kEthSequenceModulo)
        return kSourceDrop;
    const uint32_t total = GetReceiveQueueTotal();

    ZVG::CNamedMutexLock lock(m_sourceMutex);
    const uint32_t now = ZVG::GetMilliseconds32();
    CSource* record = m_sources.Find(source);
    // While the receive queues hold kEthReceiveQueueStopLimit messages or more, a known source is
    // marked stopped (counted once per stop) and refused, and an unknown one is dropped.
    // lastSequence stays put, so the frame has to come again.
    if (total >= kEthReceiveQueueStopLimit) {
        if (!record)
            return kSourceDrop;
        if (!record->stopped) {
            record->stopped = true;
            ++m_stoppedSources;
            Count(kEthFlowControlRequestsSent);
        }
        return kSourceStop;
    }
    if (record) {
        // Example: if expected is 10 and the frame has 8, behind is 2. That is a duplicate if 2 is
        // below kEthDuplicateRange. For 12, behind is kEthSequenceModulo - 2 and the frame is
        // dropped. Across the wrap, expected 1 and sequence kEthSequenceModulo - 1 also give 2.
        const uint32_t expected = NextSequence(record->lastSequence);
        // Distance back from the expected number, on the circle of sequence numbers.
        const uint32_t behind =
            uint32_t((uint64_t(expected) + kEthSequenceModulo - (sequence % kEthSequenceModulo)) % kEthSequenceModulo);
        // A restart is accepted whatever its number, unless it repeats the last restart number,
        // lies just behind the expected number and comes within kEthRestartRepeatMs.
        if (restart) {
            if (record->hasRestart && sequence == record->restartSequence && sequence != expected &&
                behind < kEthDuplicateRange && ZVG::ElapsedMs32(now, record->restartTime) < kEthRestartRepeatMs)
                return kSourceDuplicate;
        } else if (sequence != expected) {
            return behind < kEthDuplicateRange ? kSourceDuplicate : kSourceDrop;
        }
    } else {
        // With the table full, the record idle longest is reused. Its held acknowledgement is sent
        // and its stopped count given back before it is reset for the new source.
        if (m_sources.GetCount() >= kEthMaxSources) {
            CSource* oldest = nullptr;
            for (CSource* s = m_sources.First(); s; s = m_sources.Next(s))
                if (!oldest || ZVG::ElapsedMs32(now, s->time) > ZVG::ElapsedMs32(now, oldest->time))
                    oldest = s;
            record = m_sources.Remove(oldest->address);
            if (record->stopped)
                --m_stoppedSources;
            SendHeld(*record);
            *record = CSource();
        } else {
            record = new CSource();
        }
        record->address = source;
        // If insertion fails, the record is deleted, including a reused one, and the frame is
        // dropped.
        if (!m_sources.Insert(record)) {
            delete record;
            return kSourceDrop;
        }
        *isNew = true;
    }
    // Every accepted frame, restart or not, sets the number that the next frame from this source
    // must follow.
    record->lastSequence = sequence;
    record->time = now;
    if (restart) {
        record->hasRestart = true;
        record->restartSequence = sequence;
        record->restartTime = now;
    }
    return kSourceAccepted;
}

// Addresses are gathered first and removed afterwards, so the table is not changed while it is
// being walked. With all set, every record goes, whatever its age.
void CTransportEthernet::RemoveOldSources(bool all)
{
    // The time is read under the lock: one read before a receive stamped its source would lie
    // behind that stamp and make the fresh source look a whole clock wrap old.
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    const uint32_t now = ZVG::GetMilliseconds32();
    std::vector<ZVG::CTransportAddress> old;
    for (CSource* s = m_sources.First(); s; s = m_sources.Next(s))
        if (all || ZVG::ElapsedMs32(now, s->time) > kEthSourceTimeoutMs)
            old.push_back(s->address);
    for (const ZVG::CTransportAddress& a : old) {
        CSource* s = m_sources.Remove(a);
        if (!s)
            continue;
        if (s->stopped)
            --m_stoppedSources;
        // Long past its hold; if it is still here its sender has given the frames up.
        DropHeld(*s);
        delete s;
    }
}

// Sends or holds the answer to one sequenced frame. The caller must not hold m_sourceMutex, which
// is taken here.
void CTransportEthernet::AnswerSequenced(const ZVG::CTransportAddress& source, const ZVG::CTransportAddress& sender,
                                         uint32_t sequence, uint32_t answer, bool mayHold)
{
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    const uint64_t now = ZVG::GetMicroseconds();
    CSource* record = m_sources.Find(source);
    bool held = false;
    // Only an acknowledgement to a known source may be held. The first held frame stamps the hold
    // start and joins m_heldSources. Later frames only replace the sequence and address, so a
    // single acknowledgement of the newest frame covers them all.
    if (record && answer == kEthSendAck && mayHold) {
        if (record->heldFrames == 0) {
            record->heldSinceUs = now;
            m_heldSources.push_back(record);
            m_heldCount.store(uint32_t(m_heldSources.size()), std::memory_order_relaxed);
        }
        ++record->heldFrames;
        record->heldSequence = sequence;
        record->heldTo = sender;
        // Holding ends with the frame that brings heldFrames to kEthAckAtOnceFrames, or once
        // kEthAckHoldUs has passed since the hold started; that frame is answered now.
        held = record->heldFrames < kEthAckAtOnceFrames && now - record->heldSinceUs < kEthAckHoldUs;
    }
    if (!held) {
        if (record && record->heldFrames != 0) {
            // An acknowledgement of this frame covers the held one; a refusal counts only for the
            // sender's first frame, which the held acknowledgement has to move on first.
            if (answer == kEthSendAck)
                DropHeld(*record);
            else
                SendHeld(*record);
        }
        // An answer frame carries no payload, only the answer code and the sequence number.
        Transmit(answer, sequence, sender, nullptr, 0);
        Count(answer == kEthSendAck ? kEthSentAck : kEthSentNak);
    }
    // Other sources whose hold has run out are answered here too, while the lock is held.
    if (!m_heldSources.empty())
        SendDueHeld(now);
}

// The sequence and address are copied out before DropHeld, which clears the hold. The caller holds
// m_sourceMutex.
void CTransportEthernet::SendHeld(CSource& record)
{
    if (record.heldFrames == 0)
        return;
    const uint32_t sequence = record.heldSequence;
    const ZVG::CTransportAddress to = record.heldTo;
    DropHeld(record);
    Transmit(kEthSendAck, sequence, to, nullptr, 0);
    Count(kEthSentAck);
}

// Takes the record out of m_heldSources by a linear search. m_heldCount mirrors the list's size
// for the readers that check it without the lock.
void CTransportEthernet::DropHeld(CSource& record)
{
    if (record.heldFrames == 0)
        return;
    record.heldFrames = 0;
    for (size_t i = 0; i < m_heldSources.size(); ++i) {
        if (m_heldSources[i] == &record) {
            m_heldSources.erase(m_heldSources.begin() + std::ptrdiff_t(i));
            break;
        }
    }
    m_heldCount.store(uint32_t(m_heldSources.size()), std::memory_order_relaxed);
}

// The caller holds m_sourceMutex. Returns the microseconds until the next hold is due, or
// UINT64_MAX when none is left. Example: if the hold were 1000 us and the give-way 500 us, a
// record 1200 us old would be sent when no caller is sending. While callers are sending, it would
// wait 300 us more.
uint64_t CTransportEthernet::SendDueHeld(uint64_t nowUs)
{
    // An acknowledgement does not hold up a message on its way out (the send lock, the CPU): the
    // caller sending it answers what fell due meanwhile as soon as its frame has left. Callers
    // that keep sending hold it back by kEthAckGiveWayUs at most.
    const bool callerSending = m_callersSending.load() != 0;
    uint64_t next = UINT64_MAX;
    for (size_t i = 0; i < m_heldSources.size();) {
        CSource* record = m_heldSources[i];
        const uint64_t age = nowUs - record->heldSinceUs;
        const uint64_t due = callerSending ? kEthAckHoldUs + kEthAckGiveWayUs : kEthAckHoldUs;
        if (age >= due) {
            // SendHeld erases element i, so i is not advanced.
            SendHeld(*record); // takes it out of the list
            continue;
        }
        next = std::min(next, (age >= kEthAckHoldUs ? due : kEthAckHoldUs) - age);
        ++i;
    }
    return next;
}

// Only the last of the sending callers, the one whose decrement took the count from 1 to 0, takes
// the source lock, and only when acknowledgements are held.
void CTransportEthernet::AfterCallersFrame()
{
    if (m_callersSending.fetch_sub(1) != 1 || m_heldCount.load() == 0)
        return;
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    SendDueHeld(ZVG::GetMicroseconds());
}

// Sends what is due and tells the receive thread how long to wait before the next idle call; it
// waits forever when nothing is held. For example, 1500 us left gives 2 ms.
uint32_t CTransportEthernet::OnReceiveIdle()
{
    if (m_heldCount.load(std::memory_order_relaxed) == 0)
        return ZVETH_WAIT_FOREVER;
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    const uint64_t next = SendDueHeld(ZVG::GetMicroseconds());
    if (next == UINT64_MAX)
        return ZVETH_WAIT_FOREVER;
    return uint32_t((next + 999) / 1000); // rounded up: waking early would find nothing due
}

// Loops until the list is empty, because each SendHeld removes the record at the front.
void CTransportEthernet::SendHeldAcknowledgements()
{
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    while (!m_heldSources.empty())
        SendHeld(*m_heldSources.front());
}

uint32_t CTransportEthernet::GetHeldAcknowledgementCount() { return m_heldCount.load(); }

// The unsequenced count is reset too, so it keeps matching the queues, which are now empty.
void CTransportEthernet::DiscardReceived()
{
    ZVG::CNamedMutexLock lock(m_receiveMutex);
    for (auto& queue : m_receiveQueues)
        queue.clear();
    m_unsequencedQueued = 0;
}

// Hands out the front of the first non-empty queue in index order, so high before medium before
// low. Null output pointers are skipped. With a null message, the reference is dropped along with
// the entry. Returns false when every queue is empty.
bool CTransportEthernet::Receive(ZVG::CRefCountedBuffer** message, ZVG::CTransportAddress* sender,
                                 ZVG::CTransportAddress* frameSource, ZVG::CTransportAddress* frameDestination)
{
    ZVG::CNamedMutexLock lock(m_receiveMutex);
    for (auto& queue : m_receiveQueues) {
        if (queue.empty())
            continue;
        CReceivedMessage& e = queue.front();
        if (message)
            *message = e.message.Detach(); // the caller's reference now
        if (sender)
            *sender = e.sender;
        if (frameSource)
            *frameSource = e.frameSource;
        if (frameDestination)
            *frameDestination = e.frameDestination;
        if (e.unsequenced)
            --m_unsequencedQueued;
        queue.pop_front();
        return true;
    }
    return false;
}

// Besides returning the number of queued messages, raises the high-water mark that GetInfo and the
// statistics report.
uint32_t CTransportEthernet::GetReceiveQueueTotal()
{
    ZVG::CNamedMutexLock lock(m_receiveMutex);
    uint32_t total = 0;
    for (auto& queue : m_receiveQueues)
        total += uint32_t(queue.size());
    if (total > m_maxReceiveQueued.load())
        m_maxReceiveQueued.store(total);
    return total;
}

uint32_t CTransportEthernet::GetSourceCount()
{
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    return m_sources.GetCount();
}

// The stopped count is read under the lock that CheckSource and RemoveOldSources change it under.
uint32_t CTransportEthernet::GetStoppedSourceCount()
{
    ZVG::CNamedMutexLock lock(m_sourceMutex);
    return m_stoppedSources.load();
}

// Null output pointers are skipped and the result is always true. Reading the queue total also
// refreshes the high-water mark.
bool CTransportEthernet::GetInfo(std::u16string* name, uint32_t* received, uint32_t* sent, uint32_t* queued,
                                 uint32_t* maxQueued, uint32_t* sendQueued, uint32_t* maxSendQueued)
{
    if (name)
        *name = m_adapterName;
    if (received)
        *received = GetCounter(kEthReceived);
    if (sent)
        *sent = GetCounter(kEthSent);
    const uint32_t total = GetReceiveQueueTotal();
    if (queued)
        *queued = total;
    if (maxQueued)
        *maxQueued = m_maxReceiveQueued.load();
    if (sendQueued)
        *sendQueued = m_messagesWaiting.load();
    if (maxSendQueued)
        *maxSendQueued = m_maxMessagesWaiting.load();
    return true;
}

// Zeros only the event counters; the queue high-water marks keep their values.
bool CTransportEthernet::ResetStatistics()
{
    for (auto& c : m_counters)
        c.store(0, std::memory_order_relaxed);
    return true;
}

// Each group is read under its own lock, one after another, so the printed numbers are not one
// snapshot. The queue sizes are printed high, medium, low, matching QueueIndex.
void CTransportEthernet::PrintStatistics()
{
    std::printf("Ethernet[Version: %d]; %s\n", int(kEthVersion), m_ownAddress.ToString().c_str());
    uint32_t sizes[3];
    {
        ZVG::CNamedMutexLock lock(m_receiveMutex);
        for (int i = 0; i < 3; ++i)
            sizes[i] = uint32_t(m_receiveQueues[i].size());
    }
    std::printf("Receive message queue: Hi [%u] Med [%u] Lo [%u]  max [%u]\n", sizes[0], sizes[1], sizes[2],
                m_maxReceiveQueued.load());
    std::printf("Send message queue ZV:%u Eth:%u (Max ZV:%u Eth:%u)\n", m_messagesWaiting.load(),
                m_framesWaiting.load(), m_maxMessagesWaiting.load(), m_maxFramesWaiting.load());
    {
        ZVG::CNamedMutexLock lock(m_tableMutex);
        for (CWindow* w = m_windows.First(); w; w = m_windows.Next(w))
            std::printf("  %s WS=%u RQ=(%u,%u) NextID=%u queued (ZV:%u Eth:%u)\n", w->destination.ToString().c_str(),
                        unsigned(w->windowSize), w->queueLimit, w->resumeThreshold, w->nextSequence,
                        w->messagesWaiting, unsigned(w->frames.size()));
    }
    {
        ZVG::CNamedMutexLock lock(m_sourceMutex);
        std::printf("Sources list:%s\n", m_sources.IsEmpty() ? " empty" : "");
        for (CSource* s = m_sources.First(); s; s = m_sources.Next(s))
            std::printf("Source: %s %d %d\n", s->address.ToString().c_str(), int(s->lastSequence), int(s->time));
    }
    const auto c = [this](EEthCounter counter) { return int(GetCounter(counter)); };
    std::printf("#Tx Flow Control activation Count: \t%d\n", c(kEthTxFlowControlActivations));
    std::printf("#Tx Flow Control current activation Count: \t%d\n", int(m_flowControlCount.load()));
    std::printf("#Flow control Request Received count: \t%d\n", c(kEthFlowControlRequestsReceived));
    std::printf("#Flow control Request Sent count: \t%d\n", c(kEthFlowControlRequestsSent));
    std::printf("#Received: \t%d\n", c(kEthReceived));
    std::printf("#Received ack:\t%d\n", c(kEthReceivedAck));
    std::printf("#Received failed loopback:\t%d\n", c(kEthReceivedLoopback));
    std::printf("#Received failed bad version number:\t%d\n", c(kEthReceivedBadVersion));
    std::printf("#Received failed packet too small:\t%d\n", c(kEthReceivedTooSmall));
    std::printf("#Received failed packet too large:\t%d\n", c(kEthReceivedTooLarge));
    std::printf("#Received failed unknown version:\t%d\n", c(kEthReceivedUnknownClass));
    std::printf("#Received failed CRC check failed:\t%d\n", c(kEthReceivedCheckFailed));
    std::printf("#Received failed message received more than once:\t%d\n", c(kEthReceivedMoreThanOnce));
    std::printf("#Received failed invalid packet size:\t%d\n", c(kEthReceivedInvalidSize));
    std::printf("#Received failed invalid ACK:\t%d\n", c(kEthReceivedInvalidAck));
    std::printf("#Received failed lost:\t%d\n", c(kEthReceivedLost));
    std::printf("#Received nak:\t%d\n", c(kEthReceivedNak));
    std::printf("#Received broadcast dropped, queue full:\t%d\n", c(kEthReceivedUnsequencedDropped));
    std::printf("#Sent:\t%d\n", c(kEthSent));
    std::printf("#Sent failed too many retries:\t%d\n", c(kEthSentTooManyRetries));
    std::printf("#Send removed because a message failed too many retries:\t%d\n", c(kEthSentRemoved));
    std::printf("#Sent broadcast:\t%d\n", c(kEthSentBroadcast));
    std::printf("#Sent directed:\t%d\n", c(kEthSentDirected));
    std::printf("#Sent ack:\t%d\n", c(kEthSentAck));
    std::printf("#Sent failed packet too large:\t%d\n", c(kEthSentTooLarge));
    std::printf("#Sent failed API:\t%d\n", c(kEthSentFailedApi));
    std::printf("#Send nak:\t%d\n", c(kEthSentNak));
    std::printf("#Send windows given up to make room:\t%d\n", c(kEthSentWindowEvicted));
}

// Returns false for a null text; otherwise appends the report. A formatted line longer than the
// 256-byte buffer is cut short.
bool CTransportEthernet::FormatStatistics(ZVNS::UTF8String* text)
{
    if (!text)
        return false;
    char line[256];
    auto add = [&](const char* format, auto... values) {
        std::snprintf(line, sizeof line, format, values...);
        text->Append(line);
    };
    const auto c = [this](EEthCounter counter) { return int(GetCounter(counter)); };
    uint32_t sizes[3];
    {
        ZVG::CNamedMutexLock lock(m_receiveMutex);
        for (int i = 0; i < 3; ++i)
            sizes[i] = uint32_t(m_receiveQueues[i].size());
    }
    text->Append("============================;=======================\n");
    text->Append("Transport Ethernet; \n");
    add("Ethernet[Version: %d];%s\n", int(kEthVersion), m_ownAddress.ToString().c_str());
    add("Current receive message queue;%u;%u;%u\n", sizes[0], sizes[1], sizes[2]);
    add("Current Send message queue ZV:%4d Eth:%4d (Max ZV:%4d Eth:%4d)\n", int(m_messagesWaiting.load()),
        int(m_framesWaiting.load()), int(m_maxMessagesWaiting.load()), int(m_maxFramesWaiting.load()));
    add("Max receive message queue;%4d\n", int(m_maxReceiveQueued.load()));
    add("#Received: ;%d\n", c(kEthReceived));
    add("#Received ack;%d\n", c(kEthReceivedAck));
    add("#Received failed loopback;%d\n", c(kEthReceivedLoopback));
    add("#Received failed packet bad version number;%d\n", c(kEthReceivedBadVersion));
    add("#Received failed packet too small;%d\n", c(kEthReceivedTooSmall));
    add("#Received failed packet too large;%d\n", c(kEthReceivedTooLarge));
    add("#Received failed unknown class;%d\n", c(kEthReceivedUnknownClass));
    add("#Received failed CRC check failed;%d\n", c(kEthReceivedCheckFailed));
    add("#Received failed received more than once;%d\n", c(kEthReceivedMoreThanOnce));
    add("#Received failed invalid packet size;%d\n", c(kEthReceivedInvalidSize));
    add("#Received failed invalid ACK;%d\n", c(kEthReceivedInvalidAck));
    add("#Received failed lost;%d\n", c(kEthReceivedLost));
    add("#Received nak;%d\n", c(kEthReceivedNak));
    add("#Sent;%d\n", c(kEthSent));
    add("#Sent failed too many retries;%d\n", c(kEthSentTooManyRetries));
    add("#Sent removed because a message failed too many retries;%d\n", c(kEthSentRemoved));
    add("#Sent broadcast;%d\n", c(kEthSentBroadcast));
    add("#Sent directed;%d\n", c(kEthSentDirected));
    add("#Sent ack;%d\n", c(kEthSentAck));
    add("#Sent failed packet too large;%d\n", c(kEthSentTooLarge));
    add("#Sent failed API;%d\n", c(kEthSentFailedApi));
    add("#Send nak;%d\n", c(kEthSentNak));
    return true;
}

// Sends a ready-made boot-loader frame to one MAC, outside the windows and sequencing. It is
// rejected when the frame is empty, when its sealed size exceeds kEthFrameMaxSize, or when the
// transport is closed.
bool CTransportEthernet::SendPassThrough(uint32_t length, const uint8_t* frame, const uint8_t* destinationMac)
{
    if (!frame || !destinationMac || length == 0 || EthPassThroughFrameSize(length) > kEthFrameMaxSize)
        return false;
    ZVG::CNamedMutexLock lock(m_sendMutex);
    if (!m_handle)
        return false;
    // The shared send buffer is used only under m_sendMutex, the one lock this method takes.
    std::memcpy(m_sendBuffer, frame, length);
    const uint32_t size = SealEthPassThroughFrame(m_sendBuffer, length);
    if (ZVEth_Send(m_handle, m_sendBuffer, size, destinationMac)) {
        Count(kEthSent);
        return true;
    }
    Count(kEthSentFailedApi);
    return false;
}

} // namespace ZUZ
