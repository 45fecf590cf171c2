#pragma once
// Warnings for a human monitor (family 0x63), sent by engines and network managers and passed on
// to the engines' applications.
#include <cstdint>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessageFactory.h"

namespace ZVG {

constexpr uint32_t kCodeHM_Warning = 0x10006301;

// Frame flags of a warning: tag, source-only addressing.
constexpr uint16_t kFlagsHM_Warning = 0x6354;

class CZVMessage_HM_Warning : public CZVMessage_Generic {
public:
    static constexpr uint32_t kFixedSize = 10; // header, code, domain; then the two texts

    CZVMessage_HM_Warning() : CZVMessage_Generic(kCodeHM_Warning) {}

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    // On any failure the warning's fields are cleared.
    bool Deserialize(CWireReader& in) override;

    uint16_t warningCode = 0;
    uint16_t domain = 0;
    ZVNS::UTF8String title;
    ZVNS::UTF8String content;

private:
    void Clear();
};

} // namespace ZVG

ZVG_USE_MESSAGE_FACTORY(HM)
