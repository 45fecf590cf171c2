#pragma once
// The periodic handler an application-link server hangs on an engine core.

namespace ZVVESK {

class IVESKSTNotificationHandler {
public:
    virtual ~IVESKSTNotificationHandler() = default;
    // Called by the core's worker once per tick that runs its periodic jobs, with the core lock
    // held; the handler may call back into the core. Its result is not used.
    virtual void OnPeriodic() = 0;
};

} // namespace ZVVESK
