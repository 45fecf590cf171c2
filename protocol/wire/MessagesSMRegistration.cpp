// The factory table of the SM family (family byte 0x23).
#include "protocol/wire/MessageFactory.h"
#include "protocol/wire/MessagesSM.h"

namespace {

using namespace ZVG;

// Each entry pairs the family byte with a message's lowest code byte, a match kind and the creator
// of the class to build. For example, 0x10042320 (machine-information request) and 0x10022320 (its
// reply) share family 0x23 and byte 0x20 and differ only in the byte above the family. Request and
// Reply entries split them between two classes, while AnyFlags entries take the byte whatever that
// byte holds. Some bytes map to one shared class (0x80/0x81, and 0xF0/0xF1/0xF4), so that class is
// built alike for each code and must tell them apart from the code it reads.
const MessageFactoryEntry kSMFactory[] = {
    {kFamilySM, 0x01, MessageMatch::Request, &CreateMessageOf<CZVMessage_SM_GetDeviceInfoRequest>},
    {kFamilySM, 0x01, MessageMatch::Reply, &CreateMessageOf<CZVMessage_SM_GetDeviceInfoReply>},
    {kFamilySM, 0x10, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceEnumerationFindFirstRequest>},
    {kFamilySM, 0x11, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceEnumerationFindLastRequest>},
    {kFamilySM, 0x12, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceEnumerationFindNextRequest>},
    {kFamilySM, 0x13, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceEnumerationFindPreviousRequest>},
    {kFamilySM, 0x14, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceEnumerationReply>},
    {kFamilySM, 0x15, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceEnumerationDoneReply>},
    {kFamilySM, 0x20, MessageMatch::Request, &CreateMessageOf<CZVMessage_SM_MachineInformationRequest>},
    {kFamilySM, 0x20, MessageMatch::Reply, &CreateMessageOf<CZVMessage_SM_MachineInformationReply>},
    {kFamilySM, 0x31, MessageMatch::Request, &CreateMessageOf<CZVMessage_SM_MachineNeighbourhoodRequest>},
    {kFamilySM, 0x31, MessageMatch::Reply, &CreateMessageOf<CZVMessage_SM_MachineNeighbourhoodReply>},
    {kFamilySM, 0x51, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_Remote_Destination>},
    {kFamilySM, 0x52, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_Remote_GenericChange>},
    {kFamilySM, 0x60, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_B_RecordingControl>},
    {kFamilySM, 0x61, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_D_RecordingControl>},
    {kFamilySM, 0x70, MessageMatch::Request, &CreateMessageOf<CZVMessage_SM_D_CollectSetupDataRequest>},
    {kFamilySM, 0x70, MessageMatch::Reply, &CreateMessageOf<CZVMessage_SM_D_CollectSetupDataReply>},
    {kFamilySM, 0x71, MessageMatch::Request, &CreateMessageOf<CZVMessage_SM_D_RestoreSetupDataRequest>},
    {kFamilySM, 0x71, MessageMatch::Reply, &CreateMessageOf<CZVMessage_SM_D_RestoreSetupDataReply>},
    // Two codes of one class: with data to chosen destinations, and from a source only.
    {kFamilySM, 0x80, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_Signal>},
    {kFamilySM, 0x81, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_Signal>},
    {kFamilySM, 0x90, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_ServiceDevice>},
    {kFamilySM, 0x91, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_AssignController>},
    {kFamilySM, 0x92, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_Learn>},
    {kFamilySM, 0x93, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_SmartConnectWire>},
    // Declared, modified and refreshed: three codes of one class.
    {kFamilySM, 0xF0, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceDeclarationXXX>},
    {kFamilySM, 0xF1, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceDeclarationXXX>},
    {kFamilySM, 0xF4, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceDeclarationXXX>},
    {kFamilySM, 0xF2, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceDiscarded>},
    {kFamilySM, 0xF3, MessageMatch::AnyFlags, &CreateMessageOf<CZVMessage_SM_DeviceIdentityChanged>},
};

} // namespace

// Registers kSMFactory under the name SM. The ZVG_USE_MESSAGE_FACTORY(SM) line in
// MessagesSMRegistration.h is its counterpart, and each SM message header includes that header. So
// any code that uses an SM message class also brings this table into the program.
ZVG_REGISTER_MESSAGE_FACTORY(SM, kSMFactory)
