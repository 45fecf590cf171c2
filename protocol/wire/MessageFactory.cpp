/*
 * Maps message codes to create functions through a two-level table: one lazily allocated Family
 * per family byte, holding 256 per-number slots and one family-wide slot. Register fills slots
 * from static entry tables and counts every entry it refuses. Find tries the family-wide slot
 * first, then the number's single class, then the request class before the reply class. Create
 * passes the caller's storage to the found function.
 */
#include "protocol/wire/MessageFactory.h"

namespace ZVG {

CMessageFactory::CMessageFactory()
{
    // The raw pointer array is not zero-initialised by the defaulted members, so Find's null test
    // depends on this loop.
    for (auto& f : m_families)
        f = nullptr;
}

CMessageFactory::~CMessageFactory()
{
    // Families never registered are still null here, and deleting null does nothing.
    for (auto& f : m_families)
        delete f;
}

uint32_t CMessageFactory::Register(const MessageFactoryEntry* entries, size_t count)
{
    uint32_t conflicts = 0;
    for (size_t i = 0; i < count; ++i) {
        const MessageFactoryEntry& e = entries[i];
        if (!e.create) {
            ++conflicts;
            continue;
        }
        Family*& family = m_families[e.family];
        if (!family)
            family = new Family();
        // All AnyNumber entries share one family-wide slot, whatever their number.
        Slot& slot = e.match == MessageMatch::AnyNumber ? family->anyNumber : family->slots[e.number];
        MessageCreateFn* fn = nullptr;
        const MessageFactoryEntry** entry = nullptr;
        switch (e.match) {
        case MessageMatch::AnyFlags:
        case MessageMatch::AnyNumber:
            fn = &slot.any;
            entry = &slot.anyEntry;
            // A single class and a request/reply pair for one number cannot both hold.
            if (slot.request || slot.reply)
                fn = nullptr;
            break;
        case MessageMatch::Request:
            // A request or reply is refused when the number already has a single class.
            fn = slot.any ? nullptr : &slot.request;
            entry = &slot.requestEntry;
            break;
        case MessageMatch::Reply:
            fn = slot.any ? nullptr : &slot.reply;
            entry = &slot.replyEntry;
            break;
        }
        // A null fn means the match kind clashes; a set *fn means the slot is taken. For example,
        // a second Reply for LM 0xF2 is counted and the first class stays.
        if (!fn || *fn) {
            ++conflicts;
            continue;
        }
        *fn = e.create;
        *entry = &e;
        // m_entries keeps a copy, but the slot's entry pointer refers into the caller's table,
        // which therefore must outlive the factory.
        m_entries.push_back(e);
    }
    m_conflicts += conflicts;
    return conflicts;
}

const MessageFactoryEntry* CMessageFactory::Find(uint32_t code) const
{
    const Family* family = m_families[MessageFamily(code)];
    if (!family)
        return nullptr;
    // A family-wide class shadows every per-number entry of that family.
    if (family->anyNumber.any)
        return family->anyNumber.anyEntry;
    const Slot& slot = family->slots[MessageNumber(code)];
    if (slot.any)
        return slot.anyEntry;
    // A code with both flags set resolves to the request class.
    if (IsRequestCode(code))
        return slot.request ? slot.requestEntry : nullptr;
    if (IsReplyCode(code))
        return slot.reply ? slot.replyEntry : nullptr;
    return nullptr;
}

CZVMessage_Generic* CMessageFactory::Create(uint32_t code, void* storage, size_t storageSize) const
{
    const MessageFactoryEntry* e = Find(code);
    return e ? e->create(storage, storageSize) : nullptr;
}

CMessageFactory& GetMessageFactory()
{
    // Built on first use, so registrations from any translation unit's static initialisation find
    // it ready.
    static CMessageFactory factory;
    return factory;
}

int RegisterMessageFactory(const MessageFactoryEntry* entries, size_t count)
{
    return int(GetMessageFactory().Register(entries, count));
}

CZVMessage_Generic* CreateMessage(uint32_t code, void* storage, size_t storageSize)
{
    return GetMessageFactory().Create(code, storage, storageSize);
}

uint32_t GetMessageFactoryConflicts() { return GetMessageFactory().GetConflicts(); }

} // namespace ZVG
