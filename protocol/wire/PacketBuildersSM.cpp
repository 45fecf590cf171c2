// The SM-family builders of ZVG::CPacket.
#include <new>

#include "protocol/wire/MessagesSM.h"
#include "protocol/wire/Packet.h"

namespace ZVG {

namespace {

// Frame flags of the SM builders: family byte 0x23 (tag and addressing blocks), the routing bits
// 0x0040/0x0080, addressing mode 4 (destination lists) and 0x0010 (source only).
constexpr uint16_t kFlagsSMToManagers = 0x23D4;    // declarations, discards, broadcast recording
// Differs from kFlagsSMToManagers only by the 0x0010 bit; the service, neighbourhood-reply and
// directed recording builders use it.
constexpr uint16_t kFlagsSMWithDestination = 0x23C4;
// Carries the 0x0040 routing bit and no addressing mode; none of the builders using it add a
// destination.
constexpr uint16_t kFlagsSMRequestToManager = 0x2340; // enumeration and machine requests
// Every builder that sets this up then adds exactly one destination through AddDestinationDevice.
constexpr uint16_t kFlagsSMToDevice = 0x2344;
// Used only by BuildSM_SignalSourceOnly, which adds no destination.
constexpr uint16_t kFlagsSMSourceOnly = 0x2354;
// Used only by BuildSM_GetDeviceInfoRequest; it pairs addressing mode 4 with the 0x0080 routing
// bit instead of 0x0040.
constexpr uint16_t kFlagsSMDeviceInfoRequest = 0x2384;

// Both arrays must have the same element count, because N is deduced from each of them; a size
// mismatch is a compile error rather than an overrun.
template <size_t N>
void CopyWords(uint16_t (&dst)[N], const uint16_t (&src)[N])
{
    for (size_t i = 0; i < N; ++i)
        dst[i] = src[i];
}

// Lets the builders accept a null text: the message fields receive an empty literal instead of a
// null pointer.
const char* OrEmpty(const char* text) { return text ? text : ""; }

} // namespace

// ---- device declaration, enumeration and machine information

namespace {

// Shared by the F0, F1 and F4 builders, which differ only in the message code passed here. The
// frame header is set up before allocating, so on allocation failure the frame keeps its header
// and null is returned.
CZVMessage_SM_DeviceDeclarationXXX* BuildDeclaration(CPacket& frame, uint32_t code, const ZVNS::DeviceID& device,
                                                     const ZVNS::DeviceID& owner, const uint32_t (&properties)[8],
                                                     const ZVNS::UTF8String& name, const ZVNS::UTF8String& machineName)
{
    // The frame tag is the engine's tag value, the last property word.
    frame.SetUp(kFlagsSMToManagers, properties[kDevicePropertyWordCount - 1]);
    // The declared device is itself the frame source, so the declaration appears to come from that
    // device.
    frame.SetSourceDevice(device);
    // nothrow new turns an allocation failure into a null return instead of an exception; every
    // builder here follows this pattern.
    auto* m = new (std::nothrow) CZVMessage_SM_DeviceDeclarationXXX(code);
    if (!m)
        return nullptr;
    m->device = device;
    m->owner = owner;
    // The copy is bounded by kDevicePropertyWordCount, not by the parameter's array size of 8.
    for (int i = 0; i < kDevicePropertyWordCount; ++i)
        m->properties[i] = properties[i];
    m->name = name;
    m->machineName = machineName;
    return frame.AddBuiltMessage(m);
}

// The descriptor of a first/last request, filled from the filter.
template <class M>
M* BuildStartRequest(CPacket& frame, const ZVNS::DeviceID& requester, uint16_t transactionId,
                     const ZVNS::DeviceID& scope, const CDeviceDescriptor::Numbers& numbers, bool anyScope,
                     bool option02, bool option01, bool option08, bool option40)
{
    // The frame tag of a start request is the filter's groupMask, while a continue request
    // (BuildContinueRequest) calls SetUp with no tag.
    frame.SetUp(kFlagsSMRequestToManager, numbers.groupMask);
    frame.SetSourceDevice(requester);
    auto* m = new (std::nothrow) M();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = requester;
    // The option flags go through to SetFilter unchanged and in the order option02, option01,
    // option08, option40.
    m->descriptor.SetFilter(scope, numbers, anyScope, option02, option01, option08, option40);
    // Each request asks for a single result.
    m->maxResults = 1;
    return frame.AddBuiltMessage(m);
}

// Reuses a whole descriptor that the caller supplies instead of building a filter, so next and
// previous requests need only the requester and transaction.
template <class M>
M* BuildContinueRequest(CPacket& frame, const ZVNS::DeviceID& requester, uint16_t transactionId,
                        const CDeviceDescriptor& descriptor)
{
    frame.SetUp(kFlagsSMRequestToManager);
    frame.SetSourceDevice(requester);
    auto* m = new (std::nothrow) M();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = requester;
    // The descriptor is copied unchanged; nothing from it is placed in the frame header.
    m->descriptor = descriptor;
    m->maxResults = 1;
    return frame.AddBuiltMessage(m);
}

} // namespace

// F0, F1 and F4 differ only in the code given to BuildDeclaration: kCodeDeclared here,
// kCodeModified in F1 and kCodeRefreshed in F4.
CZVMessage_SM_DeviceDeclarationXXX* CPacket::BuildSM_DeviceDeclarationF0(const ZVNS::DeviceID& device,
                                                                         const ZVNS::DeviceID& owner,
                                                                         const uint32_t (&properties)[8],
                                                                         const ZVNS::UTF8String& name,
                                                                         const ZVNS::UTF8String& machineName)
{
    return BuildDeclaration(*this, CZVMessage_SM_DeviceDeclarationXXX::kCodeDeclared, device, owner, properties, name,
                            machineName);
}

CZVMessage_SM_DeviceDeclarationXXX* CPacket::BuildSM_DeviceDeclarationF1(const ZVNS::DeviceID& device,
                                                                         const ZVNS::DeviceID& owner,
                                                                         const uint32_t (&properties)[8],
                                                                         const ZVNS::UTF8String& name,
                                                                         const ZVNS::UTF8String& machineName)
{
    return BuildDeclaration(*this, CZVMessage_SM_DeviceDeclarationXXX::kCodeModified, device, owner, properties, name,
                            machineName);
}

CZVMessage_SM_DeviceDeclarationXXX* CPacket::BuildSM_DeviceDeclarationF4(const ZVNS::DeviceID& device,
                                                                         const ZVNS::DeviceID& owner,
                                                                         const uint32_t (&properties)[8],
                                                                         const ZVNS::UTF8String& name,
                                                                         const ZVNS::UTF8String& machineName)
{
    return BuildDeclaration(*this, CZVMessage_SM_DeviceDeclarationXXX::kCodeRefreshed, device, owner, properties, name,
                            machineName);
}

// The frame carries no tag, and the discarded device is both the frame source and the message's
// device; reason is stored as given.
CZVMessage_SM_DeviceDiscarded* CPacket::BuildSM_DeviceDiscarded(const ZVNS::DeviceID& device, uint16_t reason)
{
    SetUp(kFlagsSMToManagers);
    SetSourceDevice(device);
    auto* m = new (std::nothrow) CZVMessage_SM_DeviceDiscarded();
    if (!m)
        return nullptr;
    m->device = device;
    m->reason = reason;
    return AddBuiltMessage(m);
}

// The frame source is already the new identity; the previous one travels only in the message body.
CZVMessage_SM_DeviceIdentityChanged* CPacket::BuildSM_DeviceIdentityChanged(const ZVNS::DeviceID& previousDevice,
                                                                            const ZVNS::DeviceID& newDevice)
{
    SetUp(kFlagsSMToManagers);
    SetSourceDevice(newDevice);
    auto* m = new (std::nothrow) CZVMessage_SM_DeviceIdentityChanged();
    if (!m)
        return nullptr;
    m->previousDevice = previousDevice;
    m->device = newDevice;
    return AddBuiltMessage(m);
}

// tag_ goes into the frame header and sender only into the source field; no destination is added,
// and the message body holds just the service value.
CZVMessage_SM_ServiceDevice* CPacket::BuildSM_ServiceDevice(const ZVNS::DeviceID& sender, uint32_t tag_,
                                                            uint32_t service)
{
    SetUp(kFlagsSMWithDestination, tag_);
    SetSourceDevice(sender);
    auto* m = new (std::nothrow) CZVMessage_SM_ServiceDevice();
    if (!m)
        return nullptr;
    m->service = service;
    return AddBuiltMessage(m);
}

CZVMessage_SM_DeviceEnumerationFindFirstRequest* CPacket::BuildSM_DeviceEnumerationFindFirstRequest(
    const ZVNS::DeviceID& requester, uint16_t transactionId, const ZVNS::DeviceID& scope,
    const CDeviceDescriptor::Numbers& numbers, bool anyScope, bool option02, bool option01, bool option08,
    bool option40)
{
    return BuildStartRequest<CZVMessage_SM_DeviceEnumerationFindFirstRequest>(
        *this, requester, transactionId, scope, numbers, anyScope, option02, option01, option08, option40);
}

CZVMessage_SM_DeviceEnumerationFindLastRequest* CPacket::BuildSM_DeviceEnumerationFindLastRequest(
    const ZVNS::DeviceID& requester, uint16_t transactionId, const ZVNS::DeviceID& scope,
    const CDeviceDescriptor::Numbers& numbers, bool anyScope, bool option02, bool option01, bool option08)
{
    // The last-request builder has no option40 parameter and always passes false for it.
    return BuildStartRequest<CZVMessage_SM_DeviceEnumerationFindLastRequest>(
        *this, requester, transactionId, scope, numbers, anyScope, option02, option01, option08, false);
}

CZVMessage_SM_DeviceEnumerationFindNextRequest* CPacket::BuildSM_DeviceEnumerationFindNextRequest(
    const ZVNS::DeviceID& requester, uint16_t transactionId, const CDeviceDescriptor& descriptor)
{
    // Next and previous requests are built identically and differ only in the message type.
    return BuildContinueRequest<CZVMessage_SM_DeviceEnumerationFindNextRequest>(*this, requester, transactionId,
                                                                                descriptor);
}

CZVMessage_SM_DeviceEnumerationFindPreviousRequest* CPacket::BuildSM_DeviceEnumerationFindPreviousRequest(
    const ZVNS::DeviceID& requester, uint16_t transactionId, const CDeviceDescriptor& descriptor)
{
    return BuildContinueRequest<CZVMessage_SM_DeviceEnumerationFindPreviousRequest>(*this, requester, transactionId,
                                                                                    descriptor);
}

// The frame source is the answering manager, and the requester becomes both the single destination
// and the message's device; foundDevice and its owner, properties and names describe the result.
CZVMessage_SM_DeviceEnumerationReply* CPacket::BuildSM_DeviceEnumerationReply(
    const ZVNS::DeviceID& answeringManager, const ZVNS::DeviceID& requester, uint16_t transactionId,
    const CDeviceDescriptor& descriptor, const ZVNS::DeviceID& foundDevice, const ZVNS::DeviceID& owner,
    const uint32_t (&properties)[8], const ZVNS::UTF8String& name, const ZVNS::UTF8String& machineName)
{
    SetUp(kFlagsSMToDevice);
    SetSourceDevice(answeringManager);
    // The destination is added before anything is allocated, so a failure here returns null with
    // only the header and source applied to the frame.
    if (AddDestinationDevice(requester) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_DeviceEnumerationReply();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = requester;
    m->descriptor = descriptor;
    m->foundDevice = foundDevice;
    m->owner = owner;
    for (int i = 0; i < kDevicePropertyWordCount; ++i)
        m->properties[i] = properties[i];
    m->name = name;
    m->machineName = machineName;
    return AddBuiltMessage(m);
}

// Unlike the enumeration reply, no source device is set; the frame names only the requester as its
// destination.
CZVMessage_SM_DeviceEnumerationDoneReply* CPacket::BuildSM_DeviceEnumerationDoneReply(const ZVNS::DeviceID& requester,
                                                                                      uint16_t transactionId,
                                                                                      uint8_t status)
{
    SetUp(kFlagsSMToDevice);
    if (AddDestinationDevice(requester) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_DeviceEnumerationDoneReply();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = requester;
    m->status = status;
    return AddBuiltMessage(m);
}

// Goes to the managers without a destination, and its frame carries no tag.
CZVMessage_SM_MachineInformationRequest* CPacket::BuildSM_MachineInformationRequest(const ZVNS::DeviceID& requester,
                                                                                    uint16_t transactionId,
                                                                                    uint16_t info)
{
    SetUp(kFlagsSMRequestToManager);
    SetSourceDevice(requester);
    auto* m = new (std::nothrow) CZVMessage_SM_MachineInformationRequest();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = requester;
    m->info = info;
    return AddBuiltMessage(m);
}

CZVMessage_SM_MachineInformationReply* CPacket::BuildSM_MachineInformationReply(const ZVNS::DeviceID& requester,
                                                                                uint16_t transactionId, uint16_t info,
                                                                                const CTransportAddress& address)
{
    // Like the done reply, this sets no source device; the requested info code is echoed with the
    // address.
    SetUp(kFlagsSMToDevice);
    if (AddDestinationDevice(requester) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_MachineInformationReply();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = requester;
    m->info = info;
    m->address = address;
    return AddBuiltMessage(m);
}

CZVMessage_SM_MachineNeighbourhoodReply* CPacket::BuildSM_MachineNeighbourhoodReply(const ZVNS::DeviceID& requester,
                                                                                    const CTransportAddress& address)
{
    // The requester appears only as the frame destination; the body carries just the address.
    SetUp(kFlagsSMWithDestination);
    if (AddDestinationDevice(requester) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_MachineNeighbourhoodReply();
    if (!m)
        return nullptr;
    m->address = address;
    return AddBuiltMessage(m);
}

// ---- device control

CZVMessage_SM_Remote_Destination* CPacket::BuildSM_Remote_Destination(const ZVNS::DeviceID& sender,
                                                                      const ZVNS::DeviceID& target, uint32_t tag_,
                                                                      uint16_t operation, uint16_t index,
                                                                      const ZVNS::Endpoint& endpoint,
                                                                      const ZVNS::Endpoint& endpoint2)
{
    // tag_ goes into the frame header; the body holds operation, index and both endpoints exactly
    // as passed.
    SetUp(kFlagsSMToDevice, tag_);
    SetSourceDevice(sender);
    if (AddDestinationDevice(target) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_Remote_Destination();
    if (!m)
        return nullptr;
    m->operation = operation;
    m->index = index;
    m->endpoint = endpoint;
    m->endpoint2 = endpoint2;
    return AddBuiltMessage(m);
}

CZVMessage_SM_Remote_GenericChange* CPacket::BuildSM_Remote_GenericChange(const ZVNS::DeviceID& target,
                                                                          const char* text, uint8_t kind,
                                                                          uint32_t value1, uint32_t value2)
{
    // No source device or tag is set, and a null text becomes an empty string.
    SetUp(kFlagsSMToDevice);
    if (AddDestinationDevice(target) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_Remote_GenericChange();
    if (!m)
        return nullptr;
    m->text = OrEmpty(text);
    m->kind = kind;
    m->value1 = value1;
    m->value2 = value2;
    return AddBuiltMessage(m);
}

CZVMessage_SM_B_RecordingControl* CPacket::BuildSM_B_RecordingControl(const ZVNS::DeviceID& sender, uint32_t tag_,
                                                                      uint16_t operation)
{
    // The broadcast form adds no destination, while BuildSM_D_RecordingControl below sends to a
    // named target and also carries an output index.
    SetUp(kFlagsSMToManagers, tag_);
    SetSourceDevice(sender);
    auto* m = new (std::nothrow) CZVMessage_SM_B_RecordingControl();
    if (!m)
        return nullptr;
    m->operation = operation;
    return AddBuiltMessage(m);
}

CZVMessage_SM_D_RecordingControl* CPacket::BuildSM_D_RecordingControl(const ZVNS::DeviceID& sender,
                                                                      const ZVNS::DeviceID& target, uint32_t tag_,
                                                                      uint16_t operation, uint16_t outputIndex)
{
    SetUp(kFlagsSMWithDestination, tag_);
    SetSourceDevice(sender);
    if (AddDestinationDevice(target) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_D_RecordingControl();
    if (!m)
        return nullptr;
    m->operation = operation;
    m->outputIndex = outputIndex;
    return AddBuiltMessage(m);
}

// Sets up no header, source or destination: it appends a kCodeToDestinations signal to whatever
// the frame already holds, so the frame must be set up first, as BuildSM_Signal does.
CZVMessage_SM_Signal* CPacket::AddSM_Signal(const uint16_t (&words)[5], const char* text,
                                            const ZVNS::Endpoint& endpoint)
{
    auto* m = new (std::nothrow) CZVMessage_SM_Signal(CZVMessage_SM_Signal::kCodeToDestinations);
    if (!m)
        return nullptr;
    CopyWords(m->words, words);
    m->text = OrEmpty(text);
    m->endpoint = endpoint;
    return AddBuiltMessage(m);
}

CZVMessage_SM_Signal* CPacket::BuildSM_Signal(const ZVNS::DeviceID& sender, const ZVNS::DeviceID& target,
                                              uint32_t tag_, const uint16_t (&words)[5], const char* text,
                                              const ZVNS::Endpoint& endpoint)
{
    SetUp(kFlagsSMToDevice, tag_);
    SetSourceDevice(sender);
    if (AddDestinationDevice(target) != kPacketOK)
        return nullptr;
    // If the message cannot be created, null is returned after the header and destination were
    // already applied.
    return AddSM_Signal(words, text, endpoint);
}

// Repeats the body of AddSM_Signal instead of calling it, because this form needs kCodeSourceOnly
// as its message code.
CZVMessage_SM_Signal* CPacket::BuildSM_SignalSourceOnly(const ZVNS::DeviceID& sender, uint32_t tag_,
                                                        const uint16_t (&words)[5], const char* text,
                                                        const ZVNS::Endpoint& endpoint)
{
    SetUp(kFlagsSMSourceOnly, tag_);
    SetSourceDevice(sender);
    auto* m = new (std::nothrow) CZVMessage_SM_Signal(CZVMessage_SM_Signal::kCodeSourceOnly);
    if (!m)
        return nullptr;
    CopyWords(m->words, words);
    m->text = OrEmpty(text);
    m->endpoint = endpoint;
    return AddBuiltMessage(m);
}

CZVMessage_SM_AssignController* CPacket::BuildSM_AssignController(const ZVNS::DeviceID& target,
                                                                  const ZVNS::ControllerID& controller,
                                                                  const uint16_t (&parameter)[6], const char* name)
{
    // The six parameter words are copied with their size checked at compile time, and a null name
    // is stored as empty.
    SetUp(kFlagsSMToDevice);
    if (AddDestinationDevice(target) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_AssignController();
    if (!m)
        return nullptr;
    m->controller = controller;
    CopyWords(m->parameter, parameter);
    m->name = OrEmpty(name);
    return AddBuiltMessage(m);
}

CZVMessage_SM_Learn* CPacket::BuildSM_Learn(const ZVNS::DeviceID& target, uint16_t learn,
                                            const ZVNS::ControllerID& controller)
{
    // Sets no source and no tag; the body is just the learn value and the controller.
    SetUp(kFlagsSMToDevice);
    if (AddDestinationDevice(target) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_Learn();
    if (!m)
        return nullptr;
    m->learn = learn;
    m->controller = controller;
    return AddBuiltMessage(m);
}

CZVMessage_SM_SmartConnectWire* CPacket::BuildSM_SmartConnectWire(const ZVNS::DeviceID& target,
                                                                  const ZVNS::DeviceID& peer)
{
    // The target is the frame destination, and the body names only the peer.
    SetUp(kFlagsSMToDevice);
    if (AddDestinationDevice(target) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_SmartConnectWire();
    if (!m)
        return nullptr;
    m->peer = peer;
    return AddBuiltMessage(m);
}

// ---- setup-data transfer

namespace {

// Every setup-data frame goes from the sending device to the other side.
template <class M>
M* BuildSetupDataMessage(CPacket& frame, const ZVNS::DeviceID& sender, const ZVNS::DeviceID& other, uint32_t tag,
                         uint16_t transactionId, const ZVNS::DeviceID& askingDevice)
{
    // Unlike the other helpers, this returns the message without calling AddBuiltMessage, so the
    // caller can fill its own fields and must add the message to the frame itself.
    frame.SetUp(kFlagsSMToDevice, tag);
    frame.SetSourceDevice(sender);
    if (frame.AddDestinationDevice(other) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) M();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    // For requests the asking device is the sender, and for replies it is the original asker that
    // the reply is sent to.
    m->device = askingDevice;
    return m;
}

} // namespace

CZVMessage_SM_D_CollectSetupDataRequest* CPacket::BuildSM_D_CollectSetupDataRequest(
    const ZVNS::DeviceID& sender, const ZVNS::DeviceID& target, uint32_t tag_, uint16_t transactionId, uint16_t mode,
    uint32_t context, uint32_t offset, uint16_t maxLength)
{
    // The asking device passed is the sender itself; null from the helper is returned before any
    // fields are set.
    auto* m = BuildSetupDataMessage<CZVMessage_SM_D_CollectSetupDataRequest>(*this, sender, target, tag_,
                                                                            transactionId, sender);
    if (!m)
        return nullptr;
    m->mode = mode;
    m->context = context;
    m->offset = offset;
    m->maxLength = maxLength;
    return AddBuiltMessage(m);
}

CZVMessage_SM_D_CollectSetupDataReply* CPacket::BuildSM_D_CollectSetupDataReply(const ZVNS::DeviceID& sender,
                                                                                const ZVNS::DeviceID& askingDevice,
                                                                                uint16_t transactionId)
{
    // A reply goes back to the asker with tag 0 and has no fields beyond the transaction and
    // device, so the helper's result is added at once.
    return AddBuiltMessage(BuildSetupDataMessage<CZVMessage_SM_D_CollectSetupDataReply>(
        *this, sender, askingDevice, 0, transactionId, askingDevice));
}

CZVMessage_SM_D_RestoreSetupDataRequest* CPacket::BuildSM_D_RestoreSetupDataRequest(const ZVNS::DeviceID& sender,
                                                                                    const ZVNS::DeviceID& target,
                                                                                    uint32_t tag_,
                                                                                    uint16_t transactionId)
{
    // Takes the caller's tag and, like the collect request, names the sender as the asking device.
    return AddBuiltMessage(BuildSetupDataMessage<CZVMessage_SM_D_RestoreSetupDataRequest>(
        *this, sender, target, tag_, transactionId, sender));
}

CZVMessage_SM_D_RestoreSetupDataReply* CPacket::BuildSM_D_RestoreSetupDataReply(const ZVNS::DeviceID& sender,
                                                                                const ZVNS::DeviceID& askingDevice,
                                                                                uint16_t transactionId)
{
    // Has the same shape as the collect reply: tag 0, and the asker is both destination and
    // device.
    return AddBuiltMessage(BuildSetupDataMessage<CZVMessage_SM_D_RestoreSetupDataReply>(
        *this, sender, askingDevice, 0, transactionId, askingDevice));
}

// ---- device information

CZVMessage_SM_GetDeviceInfoRequest* CPacket::BuildSM_GetDeviceInfoRequest(
    const ZVNS::DeviceID& askingDevice, const ZVNS::DeviceID& askedDevice, uint16_t transactionId, uint16_t request,
    uint16_t operand1, uint16_t operand2, uint16_t operand3, uint16_t operand4, const uint16_t (&selectorA)[5],
    const uint16_t (&selectorB)[4], const uint16_t (&selectorC)[3])
{
    // This is the only builder with kFlagsSMDeviceInfoRequest.
    SetUp(kFlagsSMDeviceInfoRequest);
    SetSourceDevice(askingDevice);
    if (AddDestinationDevice(askedDevice) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_GetDeviceInfoRequest();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = askingDevice;
    m->request = request;
    m->operand1 = operand1;
    m->operand2 = operand2;
    m->operand3 = operand3;
    m->operand4 = operand4;
    // The three selectors are 5, 4 and 3 words; CopyWords rejects arrays of another size at
    // compile time.
    CopyWords(m->selectorA, selectorA);
    CopyWords(m->selectorB, selectorB);
    CopyWords(m->selectorC, selectorC);
    return AddBuiltMessage(m);
}

CZVMessage_SM_GetDeviceInfoReply* CPacket::BuildSM_GetDeviceInfoReply(const ZVNS::DeviceID& answeringDevice,
                                                                      const ZVNS::DeviceID& askingDevice,
                                                                      uint16_t transactionId)
{
    // The answering device is the source and the asker the destination; the frame carries no tag,
    // and the body holds only the transaction and the asker.
    SetUp(kFlagsSMToDevice);
    SetSourceDevice(answeringDevice);
    if (AddDestinationDevice(askingDevice) != kPacketOK)
        return nullptr;
    auto* m = new (std::nothrow) CZVMessage_SM_GetDeviceInfoReply();
    if (!m)
        return nullptr;
    m->transactionId = transactionId;
    m->device = askingDevice;
    return AddBuiltMessage(m);
}

} // namespace ZVG
