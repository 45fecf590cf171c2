#pragma once
// SM request/reply pairs that move a device's setup data between engines in chunks: collect
// fetches a chunk from a remote device, restore pushes one into it.
#include <cstdint>
#include <memory>

#include "protocol/wire/Message.h"
#include "protocol/wire/MessagesSMRegistration.h"

namespace ZVG {

// Largest chunk one request carries or asks for.
inline constexpr uint16_t kSetupDataMaxChunk = 1024;
// `mode` naming the engine's internal setup blob; other modes go to the application's handler.
inline constexpr uint16_t kSetupDataModeInternal = 1;
// `format` of the engine's internal blob.
inline constexpr uint8_t kSetupDataFormatInternal = 0x40;

class CZVMessage_SM_D_CollectSetupDataRequest : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10042370;
    static constexpr uint32_t kWireSize = 30;

    CZVMessage_SM_D_CollectSetupDataRequest();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint16_t mode = 0;
    uint32_t context = 0; // echoed by the answering side
    uint32_t offset = 0;
    uint16_t maxLength = 0; // the answering side uses at most kSetupDataMaxChunk
};

class CZVMessage_SM_D_CollectSetupDataReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10022370;
    static constexpr uint32_t kFixedSize = 32;
    static constexpr uint8_t kStatusChunk = 0;
    static constexpr uint8_t kStatusFailed = 1;

    CZVMessage_SM_D_CollectSetupDataReply();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    // Stores the values and copies dataLength bytes (none when 0); false when the copy cannot be
    // allocated (the reply then carries no data).
    bool SetData(uint8_t format_, uint8_t mode_, uint8_t status_, uint32_t context_, uint32_t nextOffset_,
                 uint16_t dataLength_, bool last_, const uint8_t* data_);
    const uint8_t* GetData() const { return data.get(); }
    uint16_t GetDataLength() const { return dataLength; }

    uint8_t status = kStatusFailed; // 0: a chunk follows
    uint8_t format = 0;
    uint8_t mode = 0;
    uint8_t last = 0;
    uint32_t context = 0;
    uint32_t nextOffset = 0;

private:
    uint16_t dataLength = 0;
    std::unique_ptr<uint8_t[]> data;
};

class CZVMessage_SM_D_RestoreSetupDataRequest : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10042371;
    static constexpr uint32_t kFixedSize = 30;

    CZVMessage_SM_D_RestoreSetupDataRequest();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    // Stores the values and copies the data when dataLength is 1 to 1024; any other length sends
    // no data and dataLength 0. False when the copy cannot be allocated.
    bool SetData(uint8_t mode_, uint32_t context_, uint32_t offset_, uint32_t dataLength_, bool last_,
                 const uint8_t* data_);
    const uint8_t* GetData() const { return data.get(); }
    uint16_t GetDataLength() const { return dataLength; }

    uint32_t context = 0;
    uint32_t offset = 0;
    uint8_t mode = 0;
    uint8_t last = 0;

private:
    uint16_t dataLength = 0;
    std::unique_ptr<uint8_t[]> data;
};

class CZVMessage_SM_D_RestoreSetupDataReply : public CZVMessage_Generic_Reply_Request {
public:
    static constexpr uint32_t kCode = 0x10022371;
    static constexpr uint32_t kWireSize = 29;

    CZVMessage_SM_D_RestoreSetupDataReply();

    uint32_t GetSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    bool Deserialize(CWireReader& in) override;

    uint32_t context = 0;
    uint32_t nextOffset = 0;
    uint8_t status = 0; // 0 taken; otherwise a restore result code
};

} // namespace ZVG
