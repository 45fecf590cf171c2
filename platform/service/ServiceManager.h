#pragma once
// The service manager a program's service calls go to: systemd where it runs the machine, the
// service database (ServiceControl.h) elsewhere, as UseSystemd() (SystemdService.h) decides. One
// table of the manager-side calls, the same for both, so that the service program and the driver
// installer act alike on either.
#include <cstdint>
#include <string>

#include "platform/service/ServiceControl.h"

namespace ZPlatform {

struct SServiceManagerCalls {
    bool (*openManager)();
    bool (*create)(const std::string& name, const SServiceConfig& config);
    bool (*open)(const std::string& name);
    bool (*changeStartType)(const std::string& name, uint32_t startType);
    bool (*changeDescription)(const std::string& name, const std::string& description);
    bool (*remove)(const std::string& name);
    bool (*query)(const std::string& name, SServiceStatus& status);
    bool (*start)(const std::string& name);
    bool (*stop)(const std::string& name, SServiceStatus& status);
};

const SServiceManagerCalls& ServiceDatabaseCalls();
const SServiceManagerCalls& SystemdCalls();
// Chosen anew on every call (ZELVOR_SERVICE_MANAGER may change between calls in tests).
const SServiceManagerCalls& ChosenServiceManager();

} // namespace ZPlatform
