#pragma once
// Stands in for systemctl through the seam of platform/service/SystemdService.h, with the unit folder in
// a temporary folder: records every call, answers "show" from a script of active states, and
// fails the commands it is told to fail. Installed for its life; the real systemctl and unit
// folder come back after it. NotifySocket is the socket systemd listens on for a service's
// state notices.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/service/SystemdService.h"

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
    // Called with the words of every call other than "show" after it is recorded (a test starts
    // and stops its stand-in of the unit's program here).
    std::function<void(const std::vector<std::string>& args)> onCommand;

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
        if (onCommand)
            onCommand(args);
        return 0;
    }
};

// A datagram socket bound at the path, as NOTIFY_SOCKET names it.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_path(path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    // The next notice within ms milliseconds; empty when none came.
    std::string Receive(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        char buffer[256];
        if (m_fd < 0 || poll(&p, 1, ms) != 1)
            return std::string();
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace ZTest
