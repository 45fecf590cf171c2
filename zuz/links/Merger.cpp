#include "zuz/links/Merger.h"

#include "protocol/runtime/RefPtr.h"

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

ELinkResult CMerger::GetNextFrame(ZVG::CPacket& packet, CBaseMessageLinkZUZ*& link)
{
    link = nullptr;
    if (!m_initialised)
        return kMergerNotInitialised;
    CLinkCollection& c = *m_collection;
    ZVG::COptionalNamedMutexLock scope(c.GetLock());
    if (c.m_tree.GetCount() == 0)
        return kMergerNoLink;

    ELinkResult result = kMergerNoFrame;
    // Each ready link is visited at most once per call; one that keeps returning only bad
    // frames cannot hold the core here.
    for (uint32_t visits = c.m_tree.GetCount(); visits > 0; --visits) {
        CBaseMessageLinkZUZ* current = c.PopReady();
        if (!current)
            break;
        if (current->IsDeleted())
            continue; // its frames go with it at the purge
        ZVG::CRefCountedBuffer* received = nullptr;
        const ELinkResult rc = current->Receive(received);
        auto frame = ZVG::CRefPtr<ZVG::CRefCountedBuffer>::Adopt(received);
        if (rc != kLinkResultOK)
            frame.Reset(); // a link must not hand out a frame with a failure
        // Back to the end of the list, so each call takes from the next link first.
        if (current->HasPending())
            c.OnLinkReady(current);
        if (!frame)
            continue;
        // ParseHeader takes over the reference, whether it parses or not.
        if (packet.ParseHeader(frame.Detach())) {
            link = current;
            return kLinkResultOK;
        }
        ++m_droppedFrames;
        result = kMergerFrameDropped;
    }
    return result;
}

} // namespace ZUZ
