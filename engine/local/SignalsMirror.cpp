// The echo service of the core's root device: whatever reaches its "Mirror" input goes back, at
// once, to the port it came from, so applications can time the way through the network and back.
#include "engine/messages/AppMessage.h"
#include "engine/local/Input.h"
#include "engine/local/LocalDevice.h"
#include "engine/local/Output.h"
#include "engine/local/RootDeviceInputHandler.h"
#include "engine/core/VESKCore.h"

namespace {

constexpr const char* kMirrorName = "Mirror";
constexpr uint32_t kMirrorFlags = 0;

} // namespace

void CRootDeviceInputHandler::CreateMirror()
{
    m_mirrorOutput = nullptr;
    if (!m_root)
        return;
    if (Input* input = m_root->CreateInput(kMirrorFlags, ZVNS::UTF8String(kMirrorName), ZVNS::SectionID()))
        input->AddNotificationHandler(this);
    m_mirrorOutput = m_root->CreateOutput(kMirrorFlags, ZVNS::UTF8String(kMirrorName), ZVNS::SectionID());
}

Output* CRootDeviceInputHandler::GetMirrorOutput() const
{
    if (!m_root || !m_mirrorOutput)
        return nullptr;
    const COutputTree& outputs = m_root->GetOutputs();
    for (uint32_t i = 0; i < outputs.GetCount(); ++i)
        if (outputs.GetAt(i) == m_mirrorOutput)
            return m_mirrorOutput;
    return nullptr;
}

void CRootDeviceInputHandler::OnMessage(Input*, BaseAppMessage* message, bool)
{
    Output* output = GetMirrorOutput();
    if (!output || !message)
        return;
    const ZVNS::Endpoint source = message->GetSource();
    const ZVNS::Endpoint first = output->GetDestination(0);
    // The single destination follows the sender; the same sender again leaves it alone.
    if (first.device != source.device || first.port != source.port) {
        // Clearing a list cannot fail.
        (void)output->RemoveAllDestinations();
        (void)output->AddDestination(source); // a sender the output cannot take is not echoed
    }
    // An echo that cannot go out is dropped like any lost frame.
    (void)output->SendAppMessage(message, true);
}
