#pragma once
// The list of running worker threads, kept for diagnostics.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/runtime/NamedMutex.h"
#include "protocol/runtime/PtrList.h"

namespace ZVG {

class CThread;

class CThreadManager {
public:
    CThreadManager();
    virtual ~CThreadManager();
    CThreadManager(const CThreadManager&) = delete;
    CThreadManager& operator=(const CThreadManager&) = delete;

    // Threads register from their own start and stop callbacks; thread-safe.
    bool Add(CThread* thread);
    void Remove(CThread* thread);

    // The index-th registered thread in insertion order, or nullptr. The pointer is only safe to
    // use while the thread is known to run; reports should prefer GetThreadNameAt.
    CThread* GetThreadAt(uint32_t index);
    uint32_t GetCount();

    // Copies the full name of the index-th thread under the lock; false when there is none.
    bool GetThreadNameAt(uint32_t index, std::string* name);
    std::vector<std::string> GetThreadNames();

    CNamedMutex& GetMutex() { return m_mutex; }

private:
    CNamedMutex m_mutex;  // declared first: it outlives the list
    CPtrList m_threads;
};

} // namespace ZVG
