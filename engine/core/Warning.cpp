/*
 * Builds the engine's warning texts and frames and sends them through a core. The Format functions
 * only put text together. BuildWarningFrame turns a title, source, code, domain and content into
 * an HM warning packet. SendWarning reads the core's groups, application name and root device
 * under the core lock, builds the frame and passes it to the core's SendFrame.
 * WarnTooManyDestinations sends one of two fixed title and code pairs with empty content.
 */
#include "engine/core/Warning.h"

#include <cstdio>

#include "engine/core/VESKCore.h"
#include "protocol/wire/MessagesHM.h"
#include "protocol/wire/Packet.h"

namespace {

// Writes the head shared by the task warnings: name "Scan" and id 42 give "The task Scan
// (TID:0x002a)". A 16-bit id always prints as four hex digits, so the 7 characters and the
// terminator fit in id. A null name prints as nothing.
void AppendTaskHead(ZVNS::UTF8String& text, const char* name, uint16_t transactionId)
{
    char id[8];
    std::snprintf(id, sizeof id, "0x%04x", unsigned(transactionId));
    text.Append("The task ");
    text.Append(name ? name : "");
    text.Append(" (TID:");
    text.Append(id);
    text.Append(")");
}

} // namespace

ZVNS::UTF8String FormatTrashcanWarning(uint32_t count)
{
    ZVNS::UTF8String text("Trashcan seems to be growing out of control (");
    text.AppendDecimal(int(count));
    text.Append(" objects). Please check application source code for missing Release() on hooked object!");
    return text;
}

ZVNS::UTF8String FormatTaskCountWarning(uint32_t count)
{
    ZVNS::UTF8String text("Task number seems to be growing out of control (");
    text.AppendDecimal(int(count));
    text.Append(" tasks). Please check application source code for missing Reply to Request!");
    return text;
}

// Whole seconds are written straight before the word "seconds": 125400 ms gives "... is running
// for 125seconds. " followed by the task text.
ZVNS::UTF8String FormatTaskRunningWarning(const char* name, uint16_t transactionId, uint32_t elapsedMs,
                                          const ZVNS::UTF8String& taskText)
{
    ZVNS::UTF8String text;
    AppendTaskHead(text, name, transactionId);
    text.Append(" is running for ");
    text.AppendDecimal(int(elapsedMs / 1000));
    text.Append("seconds. ");
    text.Append(taskText);
    return text;
}

ZVNS::UTF8String FormatTaskNoReplyWarning(const char* name, uint16_t transactionId)
{
    ZVNS::UTF8String text;
    AppendTaskHead(text, name, transactionId);
    text.Append(" has no Reply for its Request after 60 seconds.");
    return text;
}

bool BuildWarningFrame(ZVG::CPacket& frame, uint32_t groupMask, const ZVNS::UTF8String& applicationNameText,
                       const ZVNS::DeviceID& rootDevice, const char* title, const ZVNS::Endpoint& source,
                       uint16_t code, uint16_t domain, const char* content)
{
    // The application name text is added with no separator, and only when it is not empty.
    ZVNS::UTF8String fullTitle(title);
    if (!applicationNameText.IsEmpty())
        fullTitle.Append(applicationNameText);

    // The copy is patched, so the caller's endpoint is left as it was.
    ZVNS::Endpoint from = source;
    if (from.device.IsNull())
        from.device = rootDevice;

    return frame.BuildHM_Warning(groupMask, from, code, domain, fullTitle.GetText(), content) != nullptr;
}

bool SendWarning(const char* title, CVESKCore* core, const ZVNS::Endpoint& source, uint16_t code, uint16_t domain,
                 const char* content)
{
    // A null core sends nothing and answers false without taking any lock.
    if (!core)
        return false;
    // Callers hold the lock already; taking it again costs little and keeps a stray caller safe.
    CVESKCoreLock lock(*core);
    // The lock object lives until return, so both building and sending happen under it.
    ZVG::CPacket frame;
    if (!BuildWarningFrame(frame, core->GetGroups(), core->GetApplicationNameText(), core->GetRootDeviceID(), title,
                           source, code, domain, content))
        return false;
    return core->SendFrame(frame);
}

void WarnTooManyDestinations(CVESKCore* core, const ZVNS::Endpoint& owner, bool recording)
{
    // Only the title and the code differ between the two cases, and the content is empty either
    // way.
    if (recording)
        SendWarning(kWarningTitleTooManyRecordingDestinations, core, owner, kWarningCodeTooManyRecordingDestinations,
                    kWarningDomainEngine, "");
    else
        SendWarning(kWarningTitleTooManyDestinations, core, owner, kWarningCodeTooManyDestinations,
                    kWarningDomainEngine, "");
}
