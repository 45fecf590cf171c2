/*
 * Keeps registered worker threads in a pointer list guarded by one named mutex; every member but
 * the constructor holds that lock for its whole body, so a name is copied while its thread cannot
 * be removed.
 */
#include "protocol/runtime/ThreadManager.h"

#include "protocol/runtime/Thread.h"

namespace ZVG {

CThreadManager::CThreadManager() : m_mutex("ThreadManagerMtx") {}

CThreadManager::~CThreadManager()
{
    CNamedMutexLock lock(m_mutex);
    m_threads.RemoveAll();
}

bool CThreadManager::Add(CThread* thread)
{
    CNamedMutexLock lock(m_mutex);
    return m_threads.AddTail(thread);
}

void CThreadManager::Remove(CThread* thread)
{
    CNamedMutexLock lock(m_mutex);
    m_threads.Remove(thread);
}

CThread* CThreadManager::GetThreadAt(uint32_t index)
{
    CNamedMutexLock lock(m_mutex);
    return static_cast<CThread*>(m_threads.GetAt(index));
}

uint32_t CThreadManager::GetCount()
{
    CNamedMutexLock lock(m_mutex);
    return m_threads.GetCount();
}

bool CThreadManager::GetThreadNameAt(uint32_t index, std::string* name)
{
    CNamedMutexLock lock(m_mutex);
    // An index past the end finds no thread, so the answer is false and the caller's name is left
    // unchanged.
    const CThread* thread = static_cast<const CThread*>(m_threads.GetAt(index));
    if (!thread)
        return false;
    if (name)
        *name = thread->name;
    return true;
}

std::vector<std::string> CThreadManager::GetThreadNames()
{
    CNamedMutexLock lock(m_mutex);
    std::vector<std::string> names;
    // Reserving the count first lets the loop below append every name without reallocating.
    names.reserve(m_threads.GetCount());
    for (CPtrList::Node* node = m_threads.GetHead(); node; node = node->next)
        names.push_back(static_cast<const CThread*>(node->item)->name);
    return names;
}

} // namespace ZVG
