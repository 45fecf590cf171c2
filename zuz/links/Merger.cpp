#include "zuz/links/Merger.h"

namespace ZUZ {

void CMerger::Init(CLinkCollection* collection)
{
    m_collection = collection;
    m_initialised = collection != nullptr;
}

void CMerger::Term()
{
    m_initialised = false;
    m_collection = nullptr;
}

uint16_t CMerger::GetNextFrame(ZVG::CPacket& packet, CBaseMessageLinkZUZ*& link)
{
    link = nullptr;
    if (!m_initialised)
        return kMergerNotInitialised;
    ZVG::CNamedMutex* lock = m_collection->GetLock();
    if (lock)
        lock->Lock();

    CLinkCollection& c = *m_collection;
    if (!c.m_cursor)
        c.m_cursor = c.m_tree.First();
    CBaseMessageLinkZUZ* const start = c.m_cursor;
    uint16_t result = kMergerNoLink;
    if (start) {
        result = kMergerNoFrame;
        CBaseMessageLinkZUZ* current = start;
        do {
            if (!current->IsDeleted()) {
                ZVG::CRefCountedBuffer* frame = nullptr;
                const uint16_t rc = current->Receive(frame);
                if (frame && rc != kLinkResultOK) {
                    frame->Release(); // a link must not hand out a frame with a failure
                    frame = nullptr;
                }
                if (frame) {
                    // ParseHeader takes over the reference, whether it parses or not.
                    if (packet.ParseHeader(frame)) {
                        link = current;
                        result = kLinkResultOK;
                    } else {
                        ++m_droppedFrames;
                    }
                }
            }
            // Moves on even after a success, so each call takes from the next link first.
            current = c.NextWrapped(current);
        } while (!link && current != start);
        c.m_cursor = current;
    }
    if (lock)
        lock->Unlock();
    return result;
}

} // namespace ZUZ
