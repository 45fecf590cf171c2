/*
 * Stores the sender and prints this node's own transport address under a network-control heading,
 * followed by the two list headings.
 */
#include "zuz/NetworkControl.h"

namespace ZUZ {

CNetworkControl::CNetworkControl(ISender* sender_) : sender(sender_) {}

void CNetworkControl::Reset() {}

void CNetworkControl::Print(std::FILE* out) const
{
    std::fprintf(out, "Network Control:\n");
    std::fprintf(out, "Own: %s \n", ownAddress.ToString().c_str());
    std::fprintf(out, "Neighbour list:\n");
    std::fprintf(out, "Bottom list:\n");
}

} // namespace ZUZ
