/*
 * Keeps a queued message until it is posted, then a copy of its bytes; the destructor of the
 * object-holding contexts is built here for one and two objects.
 */
#include "linkserver/server/AsyncContexts.h"

#include <algorithm>
#include <new>

#include "linkserver/framing/LinkMessages.h"
#include "protocol/runtime/TrashCan.h"

namespace ZRS {

CBaseAsyncContext::CBaseAsyncContext(COutgoingZRMessage* message, uint8_t selector)
    : m_message(ZVG::CRefPtr<COutgoingZRMessage>::Adopt(message)), m_selector(selector)
{
}

CBaseAsyncContext::~CBaseAsyncContext() = default;

bool CBaseAsyncContext::TakeMessageBytes()
{
    if (!m_message)
        return false;
    const uint32_t length = m_message->GetLength();
    // A length above 0xFFFF cannot go in the 16-bit length and fails; a zero length allocates
    // nothing and succeeds with no bytes.
    bool ok = length <= 0xFFFF;
    if (ok && length > 0) {
        m_bytes.reset(new (std::nothrow) uint8_t[length]);
        ok = m_bytes != nullptr;
        if (ok)
            std::copy(m_message->GetData(), m_message->GetData() + length, m_bytes.get());
    }
    if (ok)
        m_length = uint16_t(length);
    // The message is dropped on failure too, so a second call returns false.
    m_message.Reset();
    return ok;
}

template <int N>
CObjectsContext<N>::~CObjectsContext() = default;

template class CObjectsContext<1>;
template class CObjectsContext<2>;

} // namespace ZRS
