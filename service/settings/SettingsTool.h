#pragma once
// zelvor-settings: lists, reads, writes and deletes values of the machine's settings store
// ($ZELVOR_ROOT/registry), by default under the service's key "Software\Zelvor\ZVVNM". The
// service's own values (service/settings/ServiceSettings.h) keep their type, and a value outside
// its range is refused with the text the service prints when it meets one.
//
//   zelvor-settings [--key KEY] list
//   zelvor-settings [--key KEY] get NAME
//   zelvor-settings [--key KEY] set [--dword|--string|--binary] NAME VALUE
//   zelvor-settings [--key KEY] delete NAME
//   zelvor-settings names
#include <functional>
#include <string>
#include <vector>

namespace ZService {

constexpr char kSettingsToolName[] = "zelvor-settings";

// Exit codes.
enum class [[nodiscard]] EToolExit : int {
    kToolExitOK = 0,
    kToolExitRefused = 1,  // a value that does not fit (range, type, number)
    kToolExitUsage = 2,    // the command line was not understood
    kToolExitNotFound = 3, // no such key or value
    kToolExitStore = 4,    // the store cannot be read or written (damaged, permissions)
};
using enum EToolExit;

struct SSettingsToolOutput {
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;
};

// args: the words after the program's name.
EToolExit RunSettingsTool(const std::vector<std::string>& args, const SSettingsToolOutput& output);

} // namespace ZService
