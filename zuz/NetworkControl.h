#pragma once
// This node's place among the nodes of its Ethernet network: its own transport address and its
// machine name. The neighbour lists that the pings fill, and the clock-master choice made from
// them, are not kept yet: the node counts as alone on its network.
//
// Thread safety: none of its own; used with the core lock held.
#include <cstdint>
#include <cstdio>

#include "protocol/PerfCounter.h"
#include "protocol/UTF8String.h"
#include "protocol/ValueTypes.h"

namespace ZUZ {

class ISender;

class CNetworkControl {
public:
    explicit CNetworkControl(ISender* sender);
    CNetworkControl(const CNetworkControl&) = delete;
    CNetworkControl& operator=(const CNetworkControl&) = delete;

    // Forgets what was learnt about the neighbours; the own address stays.
    void Reset();
    // A node that knows no neighbour gives the clock itself.
    bool IsClockMaster() const { return true; }
    void Print(std::FILE* out = stdout) const;

    void SetOwnAddress(const ZVG::CTransportAddress& address)
    {
        ownAddress = address;
        ownValid = 1;
    }
    const ZVG::CTransportAddress& GetOwnAddress() const { return ownAddress; }
    bool IsOwnValid() const { return ownValid != 0; }
    void SetMachineName(const ZVNS::UTF8String& name) { machineName = name; }
    const ZVNS::UTF8String& GetMachineName() const { return machineName; }
    ZVG::CPerfCounter& GetCounter() { return counter; }
    ISender* GetSender() const { return sender; }

private:
    ZVG::CTransportAddress ownAddress;
    ZVNS::UTF8String machineName;
    uint8_t ownValid = 0;
    ISender* sender;
    ZVG::CPerfCounter counter;
};

} // namespace ZUZ
