/*
 * Fills two constant tables of the manager-side calls, one with the service database functions and
 * one with the systemd ones. The accessors hand out references to them, and ChosenServiceManager
 * asks UseSystemd on each call, so the choice follows the environment of that moment.
 */
#include "platform/service/ServiceManager.h"

#include "platform/service/SystemdService.h"

namespace ZPlatform {

namespace {

// The initialisers are positional, so their order must stay the same as the fields of
// SServiceManagerCalls.
const SServiceManagerCalls kServiceDatabase = {
    &OpenServiceManager,      &CreateServiceEntry,       &OpenServiceEntry,
    &ChangeServiceStartType,  &ChangeServiceDescription, &DeleteServiceEntry,
    &QueryServiceStatusEntry, &StartServiceEntry,        &ControlServiceStop,
};

const SServiceManagerCalls kSystemd = {
    &OpenSystemdManager,        &CreateSystemdService,     &OpenSystemdService,
    &ChangeSystemdStartType,    &ChangeSystemdDescription, &DeleteSystemdService,
    &QuerySystemdServiceStatus, &StartSystemdService,      &StopSystemdService,
};

} // namespace

const SServiceManagerCalls& ServiceDatabaseCalls() { return kServiceDatabase; }
const SServiceManagerCalls& SystemdCalls() { return kSystemd; }
const SServiceManagerCalls& ChosenServiceManager() { return UseSystemd() ? kSystemd : kServiceDatabase; }

} // namespace ZPlatform
