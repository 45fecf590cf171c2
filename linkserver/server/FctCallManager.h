#pragma once
// The function-call dispatcher of an application link. Every data frame from the application is
// one call: the group (id bits 13-8) selects a registered group, the group names how its object
// is looked up, and its table names each function with its payload rule and handler. A call
// family adds itself with one RegisterGroup and a table; the dispatcher does the common steps
// (reply, object lookup, function, payload length, header, send, release) once for all.
#include <cstddef>
#include <cstdint>

#include "linkserver/framing/LinkMessages.h"

namespace ZVG {
class CTrashCanItem;
}

namespace ZRS {

class CVESKLinkServer;

// One call being run: the handler reads its payload from `in`, writes its results into `reply`
// (always present: only calls with the reply bit run) and answers a result code.
struct SFctCall {
    CVESKLinkServer& server;
    uint32_t handle;
    uint16_t id;
    CIncomingZRMessage& in;
    COutgoingZRMessage& reply;
    // The looked-up object (one reference held by the dispatcher until the handler returns), or
    // none for groups without an object.
    ZVG::CTrashCanItem* object;
};

using FctHandler = uint16_t (*)(SFctCall& call);

enum class EPayloadRule : uint8_t {
    kExact,   // the payload is exactly `length` bytes
    kAtLeast, // the payload has at least `length` bytes; the handler checks each element
};

struct SFctEntry {
    uint16_t id; // the whole function id, reply bit included
    EPayloadRule rule;
    uint16_t length;
    FctHandler handler;
};

// How a group finds the object a call names.
enum class EObjectRule : uint8_t {
    kNone,     // the handle is not looked at
    kKindMask, // an object whose (type code AND kindMask) equals kind; 0x030A otherwise
    kCustom,   // the group's own lookup (handle 0 and server-side objects, for example)
};

// A custom lookup: the object with one reference for the dispatcher, or none (0x030A).
using FctLookup = ZVG::CTrashCanItem* (*)(CVESKLinkServer& server, uint32_t handle);

struct SFctGroup {
    uint16_t group; // id AND 0x3F00
    EObjectRule objectRule;
    uint16_t kindMask;
    uint16_t kind;
    FctLookup lookup;
    const SFctEntry* functions;
    size_t functionCount;
};

class CFctCallManager {
public:
    static constexpr size_t kGroupSlots = 64;

    // With the groups of the link itself (link control 0x0200, asynchronous-call cancel 0x0500) , the
    // core group (0x0600), the reference group (0x0400) and the remote-device group (0x0700)
    // registered.
    explicit CFctCallManager(CVESKLinkServer& server);

    // Registers (or replaces) a group; false for a group value outside 0x0000..0x3F00 or with bits
    // outside the group mask.
    bool RegisterGroup(const SFctGroup& group);
    const SFctGroup* FindGroup(uint16_t id) const;

    // One data frame from the application: runs the call and, when it asks for one, sends the
    // reply at once. Runs on the transport's reader thread.
    void Dispatch(const uint8_t* frame, uint32_t length);

    // Runs one decoded call (the reply bit set) into the reply; answers its result code.
    uint16_t Run(CIncomingZRMessage& in, COutgoingZRMessage& reply);

private:
    ZVG::CTrashCanItem* LookupObject(const SFctGroup& group, uint32_t handle);

    CVESKLinkServer& m_server;
    SFctGroup m_groups[kGroupSlots] = {};
    bool m_registered[kGroupSlots] = {};
};

// The groups of the link itself.
extern const SFctGroup kLinkControlGroup;
extern const SFctGroup kAsyncCancelGroup;
// The calls on the engine instance itself.
extern const SFctGroup kCoreGroup;
// The application's references on engine objects.
extern const SFctGroup kReferenceGroup;
// Calls on remote device proxies.
extern const SFctGroup kRemoteDeviceGroup;
// Calls on the application's local devices and their ports.
extern const SFctGroup kLocalDeviceGroup;
extern const SFctGroup kInputGroup;
extern const SFctGroup kOutputGroup;
extern const SFctGroup kPipeGroup;
extern const SFctGroup kParameterGroup;
extern const SFctGroup kControllerGroup;
// Calls on the special local-device kinds and on data-transfer message objects.
extern const SFctGroup kSpecialGroups[];
extern const size_t kSpecialGroupCount;

} // namespace ZRS
