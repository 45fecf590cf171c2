// zelvor-settings: the settings store's editor (see SettingsTool.h).
#include <cstdio>
#include <string>
#include <vector>

#include "service/settings/SettingsTool.h"

int main(int argc, char** argv)
{
    ZService::SSettingsToolOutput output{
        [](const std::string& text) { std::fputs(text.c_str(), stdout); },
        [](const std::string& text) { std::fputs(text.c_str(), stderr); },
    };
    // Every word after the program name goes to the tool, and its exit code becomes the process's:
    // 0 for success, 1 to 4 otherwise.
    return static_cast<int>(ZService::RunSettingsTool(std::vector<std::string>(argv + 1, argv + argc), output));
}
