#pragma once
// An Ethernet protocol driver in memory, for tests. The test keeps a CFakeEthernetDevice (adapters,
// frames to deliver, faults to inject, frames written); every driver created from it shares that
// state, as every opening of the real device reaches the same adapters.
#include "platform/ethernet/EthernetDriver.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace ZPlatform {

class CFakeEthernetDevice {
public:
    struct CAdapter {
        std::u16string name;
        std::u16string description;
        std::array<BYTE, kEthMacSize> mac;
    };

    CFakeEthernetDevice();

    void AddAdapter(const std::u16string& name, const std::u16string& description,
                    const std::array<BYTE, kEthMacSize>& mac);
    // A whole frame as it would come off the wire (header included).
    void InjectFrame(std::vector<BYTE> frame);
    // The next count reads fail with error (before any queued frame is delivered).
    void FailReads(DWORD error, int count);
    void SetOpenError(DWORD error);
    void SetBindError(DWORD error);
    void SetQueryError(DWORD error);
    void SetWriteError(DWORD error);
    // The binding query for this index fails with error.
    void SetDescribeError(DWORD index, DWORD error);

    std::vector<std::vector<BYTE>> WrittenFrames() const;
    std::vector<std::u16string> Binds() const; // every bind request, in order
    int Opens() const;
    int Inits() const;
    int OpenDrivers() const; // drivers currently open
    size_t PendingFrames() const;

    std::unique_ptr<IEthernetDriver> CreateDriver();

    struct CState; // shared with the drivers

private:
    std::shared_ptr<CState> m_state;
};

} // namespace ZPlatform
