/*
 * Holds the table of the service's settings and the checks that read it: lookup by name, range
 * test and refusal text. Two references give direct access to the port and link-count entries, and
 * the begin/end pair lets callers walk the whole table.
 */
#include "service/settings/ServiceSettings.h"

#include <cstdio>
#include <iterator>

#include "platform/settings/SettingsStore.h"

namespace ZService {

namespace {

constexpr uint32_t kLowestPort = 1;
constexpr uint32_t kHighestPort = 0xFFFF;
constexpr uint32_t kMinTCPIPLinks = 1;
constexpr uint32_t kMaxTCPIPLinks = 4096;

// Order matters: kTCPIPPortSetting and kMaxTCPIPLinksSetting refer to entries 0 and 1.
const SServiceSetting kSettings[] = {
    {kTCPIPPortName, ZPlatform::kSettingDword, true, kLowestPort, kHighestPort, kDefaultTCPIPPort,
     "TCP port of the links of programs on this computer"},
    {kMaxTCPIPLinksName, ZPlatform::kSettingDword, true, kMinTCPIPLinks, kMaxTCPIPLinks, kDefaultMaxTCPIPLinks,
     "most TCP links open at once"},
    {kMachineIDName, ZPlatform::kSettingDword, false, 0, 0xFFFFFFFFu, 0,
     "identifier of this computer (made when absent)"},
    {kActiveEthernetName, ZPlatform::kSettingString, false, 0, 0, 0,
     "Ethernet adapter of the node (none: no Ethernet)"},
};

} // namespace

const SServiceSetting& kTCPIPPortSetting = kSettings[0];
const SServiceSetting& kMaxTCPIPLinksSetting = kSettings[1];

const SServiceSetting* ServiceSettingsBegin() { return std::begin(kSettings); }
const SServiceSetting* ServiceSettingsEnd() { return std::end(kSettings); }

const SServiceSetting* FindServiceSetting(std::string_view name)
{
    // A linear search that returns the first entry SameSettingName matches, or null.
    for (const SServiceSetting& s : kSettings)
        if (ZPlatform::SameSettingName(s.name, name))
            return &s;
    return nullptr;
}

bool IsServiceSettingInRange(const SServiceSetting& setting, uint32_t value)
{
    // Unranged entries accept any value, and the bounds are inclusive: for TCPIPPort, 1 and 65535
    // pass and 0 fails.
    return !setting.ranged || (value >= setting.low && value <= setting.high);
}

std::string ServiceSettingRangeText(const SServiceSetting& setting, uint32_t value)
{
    char text[160];
    // snprintf cuts a message that is too long for the buffer rather than writing past it.
    std::snprintf(text, sizeof text, "Setting %s = %u is out of range (%u-%u)", setting.name, unsigned(value),
                  unsigned(setting.low), unsigned(setting.high));
    return text;
}

} // namespace ZService
