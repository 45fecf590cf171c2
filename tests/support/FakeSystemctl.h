#pragma once
// Stands in for systemctl through the seam of platform/SystemdService.h, with the unit folder in
// a temporary folder: records every call, answers "show" from a script of active states, and
// fails the commands it is told to fail. Installed for its life; the real systemctl and unit
// folder come back after it.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/SystemdService.h"

namespace ZTest {

class FakeSystemctl {
public:
    explicit FakeSystemctl(const std::filesystem::path& unitFolder)
    {
        std::filesystem::create_directories(unitFolder);
        ZPlatform::SetSystemdUnitFolder(unitFolder.string());
        ZPlatform::SetSystemctlRunner(
            [this](const std::vector<std::string>& args, std::string& output) { return Run(args, output); });
    }
    ~FakeSystemctl()
    {
        ZPlatform::SetSystemctlRunner(nullptr);
        ZPlatform::SetSystemdUnitFolder("");
    }
    FakeSystemctl(const FakeSystemctl&) = delete;
    FakeSystemctl& operator=(const FakeSystemctl&) = delete;

    // The calls other than "show", each as its words joined by blanks.
    std::vector<std::string> commands;
    // ActiveState answered by "show", one per call; the last one stays.
    std::deque<std::string> activeStates{"inactive"};
    std::string loadState = "loaded";
    std::string result = "success";
    uint32_t mainPid = 4321;
    uint32_t execMainStatus = 0;
    // First words of the commands that fail (exit code 1).
    std::set<std::string> failing;
    int shows = 0;

private:
    int Run(const std::vector<std::string>& args, std::string& output)
    {
        output.clear();
        if (args.empty())
            return 1;
        if (failing.count(args[0]))
            return 1;
        if (args[0] == "show") {
            ++shows;
            const std::string state = activeStates.front();
            if (activeStates.size() > 1)
                activeStates.pop_front();
            output = "LoadState=" + loadState + "\nActiveState=" + state +
                     "\nMainPID=" + std::to_string(state == "inactive" || state == "failed" ? 0 : mainPid) +
                     "\nExecMainStatus=" + std::to_string(execMainStatus) + "\nResult=" + result + "\n";
            return 0;
        }
        std::string line;
        for (const std::string& a : args)
            line += (line.empty() ? "" : " ") + a;
        commands.push_back(line);
        return 0;
    }
};

} // namespace ZTest
