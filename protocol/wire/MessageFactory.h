#pragma once
// The message factory: turns a received message code into an empty object of the right class.
//
// Each family registers its own table, so adding a family touches only that family's files:
//
//   In the family's .cpp (at global scope, outside any namespace), one table per family name:
//
//       static const ZVG::MessageFactoryEntry kSMFactory[] = {
//           {ZVG::kFamilySM, 0x01, ZVG::MessageMatch::Request, &ZVG::CreateMessageOf<ZVG::CZVMessage_SM_GetDeviceInfoRequest>},
//           {ZVG::kFamilySM, 0x01, ZVG::MessageMatch::Reply,   &ZVG::CreateMessageOf<ZVG::CZVMessage_SM_GetDeviceInfoReply>},
//           {ZVG::kFamilySM, 0x92, ZVG::MessageMatch::AnyFlags, &ZVG::CreateMessageOf<ZVG::CZVMessage_SM_Learn>},
//       };
//       ZVG_REGISTER_MESSAGE_FACTORY(SM, kSMFactory)
//
//   In the family's header (at global scope), so that every program that uses the family's
//   classes also links the table (a static library drops object files nothing refers to):
//
//       ZVG_USE_MESSAGE_FACTORY(SM)
//
// Registration runs during static initialisation; lookups afterwards only read, from any thread.
// A code listed twice is a programming error: the first registration wins and the conflict is
// counted (GetMessageFactoryConflicts), which the factory test checks.
//
// Already registered here with the generic classes: family LM number 0xF2 reply ->
// CZVMessage_Generic_Reply (the reply of the remove-Ethernet-interface request). The LM table
// registers only the request of 0xF2.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "protocol/wire/Message.h"

namespace ZVG {

// How an entry matches the flag bits of a code.
enum class MessageMatch : uint8_t {
    AnyFlags,  // the number names one class; request and reply flags are not looked at
    Request,   // the request class of a number with two classes (request flag set)
    Reply,     // the reply class (reply flag set, request flag clear)
    AnyNumber, // every number of the family, flags ignored (the APP family)
};

// Creates an empty message of one class: inside `storage` when it is given and the class fits
// (size and alignment of std::max_align_t), otherwise on the heap. Null when memory runs out.
// Called with no arguments it always allocates.
class MessageCreateFn {
public:
    using Function = CZVMessage_Generic* (*)(void* storage, size_t storageSize);

    constexpr MessageCreateFn() = default;
    constexpr MessageCreateFn(std::nullptr_t) {}
    constexpr MessageCreateFn(Function f) : function(f) {}

    CZVMessage_Generic* operator()(void* storage = nullptr, size_t storageSize = 0) const
    {
        return function(storage, storageSize);
    }
    explicit operator bool() const { return function != nullptr; }

private:
    Function function = nullptr;
};

struct MessageFactoryEntry {
    uint8_t family;
    uint8_t number; // ignored for MessageMatch::AnyNumber
    MessageMatch match;
    MessageCreateFn create;
};

// Creates a default-constructed T, in the storage when it fits; null when memory runs out.
template <class T>
CZVMessage_Generic* CreateMessageOf(void* storage, size_t storageSize)
{
    if (storage && sizeof(T) <= storageSize && alignof(T) <= alignof(std::max_align_t))
        return new (storage) T();
    return new (std::nothrow) T();
}

// A lookup table from codes to classes. The process has one (GetMessageFactory); tests may build
// their own.
class CMessageFactory {
public:
    CMessageFactory();
    ~CMessageFactory();
    CMessageFactory(const CMessageFactory&) = delete;
    CMessageFactory& operator=(const CMessageFactory&) = delete;

    // Adds the entries, which must outlive the factory (static tables); answers the number of
    // entries that clashed with earlier ones (those keep the earlier class).
    uint32_t Register(const MessageFactoryEntry* entries, size_t count);

    // Where the number names one class, that class; otherwise the request flag selects the
    // request class, else the reply flag the reply class. Null for an unlisted family, number or
    // flag combination, and when memory runs out. The object has its class's default code.
    // With storage: the object is made inside it when its class fits (see MessageCreateFn).
    CZVMessage_Generic* Create(uint32_t code, void* storage = nullptr, size_t storageSize = 0) const;
    // The entry Create would use, or null.
    const MessageFactoryEntry* Find(uint32_t code) const;

    const std::vector<MessageFactoryEntry>& GetEntries() const { return m_entries; }
    uint32_t GetConflicts() const { return m_conflicts; }

private:
    struct Slot {
        MessageCreateFn any = nullptr;
        MessageCreateFn request = nullptr;
        MessageCreateFn reply = nullptr;
        const MessageFactoryEntry* anyEntry = nullptr;
        const MessageFactoryEntry* requestEntry = nullptr;
        const MessageFactoryEntry* replyEntry = nullptr;
    };
    struct Family {
        Slot slots[256];
        Slot anyNumber;
    };
    static constexpr size_t kFamilyCount = 256;

    Family* m_families[kFamilyCount];
    std::vector<MessageFactoryEntry> m_entries;
    uint32_t m_conflicts = 0;
};

// The process-wide factory that frames decode with.
CMessageFactory& GetMessageFactory();
// Registration into the process-wide factory; answers the number of conflicts.
int RegisterMessageFactory(const MessageFactoryEntry* entries, size_t count);
// GetMessageFactory().Create(code, storage, storageSize).
CZVMessage_Generic* CreateMessage(uint32_t code, void* storage = nullptr, size_t storageSize = 0);
uint32_t GetMessageFactoryConflicts();

} // namespace ZVG

#define ZVG_REGISTER_MESSAGE_FACTORY(Name, table)                                                  \
    int g_zvMessageFactoryAnchor_##Name =                                                          \
        ::ZVG::RegisterMessageFactory((table), sizeof(table) / sizeof((table)[0]));

#define ZVG_USE_MESSAGE_FACTORY(Name)                                                              \
    extern int g_zvMessageFactoryAnchor_##Name;                                                    \
    [[gnu::used]] static int* const g_zvMessageFactoryUse_##Name = &g_zvMessageFactoryAnchor_##Name;
