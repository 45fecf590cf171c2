#pragma once
// The service's own values under "Software\Zelvor\ZVVNM": their types and the ranges the service
// accepts. The service (reading them at start) and zelvor-settings (writing them) check a value
// here, so both refuse the same values with the same text.
#include <cstdint>
#include <string>
#include <string_view>

namespace ZService {

// The values' names and defaults; the service checks at compile time that they are the node's.
constexpr char kTCPIPPortName[] = "TCPIPPort";
constexpr char kMaxTCPIPLinksName[] = "MaxTCPIPLinks";
constexpr char kMachineIDName[] = "MachineID";
constexpr char kActiveEthernetName[] = "ActiveEthernet";
constexpr uint32_t kDefaultTCPIPPort = 40987;
constexpr uint32_t kDefaultMaxTCPIPLinks = 256;

struct SServiceSetting {
    const char* name;
    uint32_t type; // ZPlatform::kSettingDword or kSettingString
    bool ranged;   // DWORDs only: low..high apply
    uint32_t low;
    uint32_t high;
    uint32_t defaultValue;
    const char* meaning;
};

// "TCPIPPort", "MaxTCPIPLinks", "MachineID", "ActiveEthernet"; names compare without regard to
// ASCII case. Null for any other name.
const SServiceSetting* FindServiceSetting(std::string_view name);
const SServiceSetting* ServiceSettingsBegin();
const SServiceSetting* ServiceSettingsEnd();

extern const SServiceSetting& kTCPIPPortSetting;
extern const SServiceSetting& kMaxTCPIPLinksSetting;

bool IsServiceSettingInRange(const SServiceSetting& setting, uint32_t value);
// "Setting <name> = <value> is out of range (<low>-<high>)".
std::string ServiceSettingRangeText(const SServiceSetting& setting, uint32_t value);

} // namespace ZService
