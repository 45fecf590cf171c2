#pragma once
// Holds an engine's core lock for a scope when there is an engine (a service not yet given its
// engine takes none). The lock is recursive, so a result handler that runs under it may use it.
#include "engine/core/VESKCore.h"

class CoreFrame {
public:
    explicit CoreFrame(CVESKCore* core) : engine(core)
    {
        if (engine)
            engine->EnterLock();
    }
    ~CoreFrame()
    {
        if (engine)
            engine->LeaveLock();
    }
    CoreFrame(const CoreFrame&) = delete;
    CoreFrame& operator=(const CoreFrame&) = delete;

private:
    CVESKCore* engine;
};
