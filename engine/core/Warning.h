#pragma once
// The engine's warnings: every component that sees something go wrong puts an HM warning on the
// network through SendWarning; applications post their own through CVESKCore::PostWarning.
#include <cstdint>

#include "protocol/wire/UTF8String.h"
#include "protocol/wire/ValueTypes.h"

namespace ZVG {
class CPacket;
}
class CVESKCore;

// Domain of every warning the engine raises.
constexpr uint16_t kWarningDomainEngine = 0x2000;

// Warning codes and titles.
constexpr uint16_t kWarningCodeTrashcanGrowing = 0x3000;
constexpr uint16_t kWarningCodeTaskCountGrowing = 0x3001;
constexpr uint16_t kWarningCodeTaskRunning = 0x3002; // running too long, or no reply
constexpr uint16_t kWarningCodeTooManyDestinations = 0x7100;
constexpr uint16_t kWarningCodeTooManyRecordingDestinations = 0x7101;
constexpr uint16_t kWarningCodeUnreachableDestination = 0xF102;
constexpr uint16_t kWarningCodeUnreachableRecordingDestination = 0xF103;

constexpr char kWarningTitleTrashcan[] = "Trashcan issue";
constexpr char kWarningTitleTask[] = "Task issue";
constexpr char kWarningTitleTooManyDestinations[] = "Too many destination";
constexpr char kWarningTitleTooManyRecordingDestinations[] = "Too many recording destination";
constexpr char kWarningTitleUnreachableDestination[] = "Unreachable Destination";
constexpr char kWarningTitleUnreachableRecordingDestination[] = "Unreachable Recording Destination";

// Content of both unreachable-destination warnings. A device is unreachable after 60 probe rounds
// of more than 2 s each, so the removal comes at least two minutes after the device went silent.
constexpr char kWarningTextUnreachableDestination[] =
    "A unreachable destination has been automatically removed after at least 120 seconds.";

// Contents of the watchdog's and the reply rule's warnings.
ZVNS::UTF8String FormatTrashcanWarning(uint32_t count);
ZVNS::UTF8String FormatTaskCountWarning(uint32_t count);
// seconds = elapsedMs / 1000, remainder dropped; taskText: the task's GetName text.
ZVNS::UTF8String FormatTaskRunningWarning(const char* name, uint16_t transactionId, uint32_t elapsedMs,
                                          const ZVNS::UTF8String& taskText);
ZVNS::UTF8String FormatTaskNoReplyWarning(const char* name, uint16_t transactionId);

// Fills the frame with the warning: the title gets the application name text appended, a source
// of all zeros (port aside) becomes the root device. False when the frame refused the message.
bool BuildWarningFrame(ZVG::CPacket& frame, uint32_t groupMask, const ZVNS::UTF8String& applicationNameText,
                       const ZVNS::DeviceID& rootDevice, const char* title, const ZVNS::Endpoint& source,
                       uint16_t code, uint16_t domain, const char* content);

// The engine's warning sender, called with the core lock held (it takes it again): builds the warning from the core's
// groups, application name and root device and hands it to the core's send routine. True when
// the link took it; a warning that cannot be sent is lost.
bool SendWarning(const char* title, CVESKCore* core, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                 const char* content);
// The warning without content about a port's destination (or recording destination) list that
// does not fit into a frame.
void WarnTooManyDestinations(CVESKCore* core, const ZVNS::Endpoint& owner, bool recording = false);

// The watchdog (CVESKCore::RunWatchdog) checks this often, warns about a trash can or task list
// that grew at this many checks in a row, and about a started task whose current phase is older.
constexpr uint32_t kWatchdogPeriodMs = 2000;
constexpr uint16_t kWatchdogGrowthChecks = 12;
constexpr uint32_t kWatchdogTaskRunningMs = 60000;
