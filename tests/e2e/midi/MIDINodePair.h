#pragma once
// Two ZVVNM programs, each in a network namespace of its own with its own ZELVOR_ROOT and its own
// virtual MIDI driver (zvvmidid), joined by whatever Ethernet the caller made between the
// namespaces. MIDI enters the network as a program on the virtual MIDI driver's port sockets would
// send it, and a routing program on node A's TCP link connects A's "MIDI->ZV" sub-device to B's
// "ZV->MIDI" sub-device the way a manager program does: through the remote device's destinations.
// Real time throughout, so every wait has a deadline. Shared by the end-to-end test and the MIDI
// path benchmark.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices/MIDITranslator.h"
#include "engine/remote/RemoteDevice.h"
#include "engine/remote/RemoteQuery.h"
#include "manager/link/TCPIPVESKCore.h"
#include "platform/vmidi/VMidiDeviceLookup.h"
#include "protocol/os/MachineID.h"
#include "protocol/os/Registry.h"
#include "support/Netns.h"
#include "tests/e2e/NodeProcess.h"
#include "zuz/core/VNMCore.h"

#ifndef ZELVOR_ZVVMIDID_PATH
#error "ZELVOR_ZVVMIDID_PATH must name the zvvmidid program"
#endif

namespace ZE2E {

using MIDIBytes = std::vector<uint8_t>;

// The service's virtual modules on virtual port n: its "ZV->MIDI" sub-device ends in n + 1, its
// "MIDI->ZV" sub-device in n + 129, both under the "ZUZ Manager" device {1, 2, machine id, 0}.
constexpr uint16_t kServiceDeviceMajor = 1;
constexpr uint16_t kServiceDeviceMinor = 2;
constexpr uint16_t kVirtualZV2MIDIFirstId = 1;
constexpr uint16_t kVirtualMIDI2ZVFirstId = 129;
constexpr uint32_t kMIDIVirtualPorts = 4;

// Waits (real time).
constexpr int kMIDIDriverStartMs = 5000;
constexpr int kMIDINodeStartMs = 8000;
constexpr int kMIDIEngineConnectMs = 8000;
// The service declares its modules once it runs, and its neighbours learn of them at their next
// steps: the identity query is tried again until then.
constexpr int kMIDIModuleVisibleMs = 30000;
constexpr int kMIDIIdentityQueryMs = 6000;
constexpr int kMIDIRouteAnswerMs = 5000;

inline std::string PortSocketPath(const std::string& root, uint32_t port)
{
    return root + "/devices/ZVVMIDI/ports/" + std::to_string(port);
}

inline std::string DriverDevicePath(const std::string& root) { return root + "/devices/ZVVMIDI/VMIDI01"; }

// A connected AF_UNIX socket of the given type on the path, or -1.
inline int UnixConnectPath(const std::string& path, int type)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// zvvmidid under a ZELVOR_ROOT of its own (in the node's namespace, though it only serves Unix
// sockets), without sequencer ports, so the test does not depend on the machine's sound hardware.
// Killed and reaped with the object.
class CVMidiDriverProcess {
public:
    // Empty once the driver's device is found and answers; otherwise why not.
    std::string Start(const std::string& ns, const std::string& root, const std::string& logPath,
                      uint32_t ports = kMIDIVirtualPorts)
    {
        const std::string why = m_process.StartProgram(ns, "zvvmidid", root, logPath, ZELVOR_ZVVMIDID_PATH,
                                                       {"--ports", std::to_string(ports), "--no-alsa"});
        if (!why.empty())
            return why;
        // Up once the library's device lookup finds it (the driver answers on its socket a moment
        // before it registers its device record) and it answers.
        const std::string device = DriverDevicePath(root);
        const bool up = WaitUntil(
            [&] {
                bool found = false;
                {
                    CScopedRoot scoped(root);
                    found = ZPlatform::GetVMidiDevicePath(nullptr, 0) != 0;
                }
                const int fd = found ? UnixConnectPath(device, SOCK_SEQPACKET) : -1;
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0 || !m_process.Running();
            },
            kMIDIDriverStartMs, 10);
        if (up && m_process.Running())
            return {};
        // Whether it ended or only answered late tells a driver that cannot start from a busy machine.
        std::string how;
        if (m_process.Running()) {
            how = "still running without an answer after " + std::to_string(kMIDIDriverStartMs) + " ms";
        } else {
            const int status = m_process.Status();
            how = status < 0                ? "ended (status unknown)"
                  : WIFEXITED(status)       ? "exited with code " + std::to_string(WEXITSTATUS(status))
                  : WIFSIGNALED(status)     ? "killed by signal " + std::to_string(WTERMSIG(status))
                                            : "ended";
        }
        return "zvvmidid did not start (" + how + "); its output:\n" + m_process.LogTail(10);
    }

    void Kill() { m_process.Kill(); }
    // The driver's process id while it runs, else -1.
    pid_t Pid() const { return m_process.Pid(); }

private:
    CNodeProcess m_process;
};

// A MIDI program on one port socket of a virtual MIDI driver: what it writes is MIDI from the
// program, what it reads is what the service sent to the port.
class CMIDIPortClient {
public:
    ~CMIDIPortClient() { Close(); }

    bool Connect(const std::string& path)
    {
        Close();
        m_fd = UnixConnectPath(path, SOCK_STREAM);
        return m_fd >= 0;
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int Fd() const { return m_fd; }

    bool Write(const MIDIBytes& bytes) { return Write(bytes.data(), bytes.size()); }
    bool Write(const uint8_t* bytes, size_t n)
    {
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::send(m_fd, bytes + done, n - done, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            done += size_t(w);
        }
        return true;
    }

    // Reads into `into` until it holds `want` bytes or the time is up; whether it got them.
    bool ReadUntil(MIDIBytes& into, size_t want, int timeoutMs)
    {
        const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        while (into.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
            if (left <= 0 || !ReadOnce(into, int(left)))
                return into.size() >= want;
        }
        return true;
    }

    // Everything that arrives within the time.
    MIDIBytes ReadFor(int ms)
    {
        MIDIBytes got;
        const auto end = SteadyClock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
            if (left <= 0)
                return got;
            ReadOnce(got, int(left));
        }
    }

private:
    // One wait of at most timeoutMs and one read; false when the socket ended or failed.
    bool ReadOnce(MIDIBytes& into, int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0)
            return errno == EINTR;
        if (r == 0)
            return true;
        uint8_t chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        into.insert(into.end(), chunk, chunk + n);
        return true;
    }

    int m_fd = -1;
};

// The first notes find the nodes still looking for each other's devices: a probe note (on, then
// off) goes in until one comes out; whatever follows within the quiet time is discarded. Empty once
// MIDI comes through, else why not.
constexpr int kMIDIWarmUpMs = 30000;
constexpr int kMIDIProbeWaitMs = 300;
constexpr int kMIDIQuietMs = 1000;

inline std::string WaitForMIDIThrough(CMIDIPortClient& in, CMIDIPortClient& out)
{
    static const MIDIBytes probeOn = {0x9F, 0x7F, 0x01};
    static const MIDIBytes probeOff = {0x8F, 0x7F, 0x00};
    const bool through = WaitUntil(
        [&] {
            if (!in.Write(probeOn) || !in.Write(probeOff))
                return false;
            return !out.ReadFor(kMIDIProbeWaitMs).empty();
        },
        kMIDIWarmUpMs, 0);
    if (!through)
        return "no MIDI came through within " + std::to_string(kMIDIWarmUpMs) + " ms";
    out.ReadFor(kMIDIQuietMs);
    return {};
}

// A program on a node's TCP link with an engine of its own, through which it changes the routing
// of remote devices as the manager program does.
class CMIDIRouteClient : public ZVNS::IRemoteDevice_NotificationHandler,
                         public ZVNS::IRemoteDevice_GetDestinationCount_AsyncReturnHandler {
public:
    ~CMIDIRouteClient() override { Close(); }

    // Creates the engine inside the namespace (its threads and its socket stay there) and waits
    // until it is connected to the node. Empty on success, else why not.
    std::string Open(const std::string& ns, uint16_t port)
    {
        bool entered = ZTest::CNetnsPair::RunIn(ns, [&] {
            m_core = CTCPIPVESKCore::Create(port);
            if (m_core)
                m_core->Connect();
        });
        if (!entered)
            return "cannot enter " + ns;
        if (!m_core)
            return "the routing program's engine did not start";
        // The node accepts a new link at its next round: attempts before that may be refused, and
        // the engine's own check connects again.
        const bool up = WaitUntil(
            [&] {
                CVESKCoreLock lock(*m_core);
                return m_core->GetConnectionState() == kConnectionEstablished;
            },
            kMIDIEngineConnectMs, 20);
        return up ? std::string() : "the routing program did not connect to the node";
    }

    void Close()
    {
        if (!m_core)
            return;
        {
            CVESKCoreLock lock(*m_core);
            for (RemoteDevice*& proxy : m_proxies)
                ZVG::CTrashCanItem::Release(proxy);
            m_proxies.clear();
        }
        m_core->Destroy();
        m_core = nullptr;
    }

    // Routes every output of the MIDI-to-protocol device `from` to the protocol-to-MIDI device `to`
    // as the MIDI bridge pairs them: output 0 (clock) to input 0, output k (1..17) to input k - 1.
    // Waits until `from` answers its identity query (it may not be declared yet), sends the 18
    // changes and checks that the device reports one destination on each output. Empty on
    // success, else why not.
    std::string RouteMIDI(const ZVNS::DeviceID& from, const ZVNS::DeviceID& to)
    {
        RemoteDevice* proxy = nullptr;
        const auto end = SteadyClock::now() + std::chrono::milliseconds(kMIDIModuleVisibleMs);
        while (!proxy && SteadyClock::now() < end) {
            proxy = Identify(from);
            if (!proxy)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!proxy)
            return from.ToString() + " does not answer its identity query";
        for (uint16_t output = 0; output < CMIDITranslator::kOutputCount; ++output) {
            const uint16_t input = output == 0 ? 0 : uint16_t(output - 1);
            const EEngineResult sent = proxy->AddDestination(ZVNS::Endpoint(to, input), output);
            if (sent != kResultOK)
                return "adding a destination to output " + std::to_string(output) + " answered " + std::to_string(ToResultCode(sent));
        }
        for (uint16_t output = 0; output < CMIDITranslator::kOutputCount; ++output) {
            const int count = DestinationCount(proxy, output);
            if (count != 1)
                return "output " + std::to_string(output) + " reports " + std::to_string(count) + " destinations";
        }
        return {};
    }

    // The number of destinations the device reports on the output; -1 without an answer.
    int CountDestinations(const ZVNS::DeviceID& device, uint16_t output)
    {
        RemoteDevice* proxy = Identify(device);
        return proxy ? DestinationCount(proxy, output) : -1;
    }
    // Removes every destination of the device's outputs (a refused request is a failure). Empty
    // on success, else why not.
    std::string ClearDestinations(const ZVNS::DeviceID& device)
    {
        RemoteDevice* proxy = Identify(device);
        if (!proxy)
            return device.ToString() + " does not answer its identity query";
        const EEngineResult sent = proxy->ClearAllDestinations(false);
        return sent == kResultOK ? std::string() : "clearing answered " + std::to_string(ToResultCode(sent));
    }
    std::string AddDestination(const ZVNS::DeviceID& device, uint16_t output, const ZVNS::Endpoint& to)
    {
        RemoteDevice* proxy = Identify(device);
        if (!proxy)
            return device.ToString() + " does not answer its identity query";
        const EEngineResult sent = proxy->AddDestination(to, output);
        return sent == kResultOK ? std::string() : "adding answered " + std::to_string(ToResultCode(sent));
    }

    void OnRemoteDeviceReady(RemoteDevice*, bool success) override
    {
        std::lock_guard<std::mutex> hold(m_answerLock);
        m_ready = success ? 1 : 0;
    }
    void OnDestinationCountResult(ZVG::CRequestHandle, uint8_t ok, uint16_t, uint16_t count) override
    {
        std::lock_guard<std::mutex> hold(m_answerLock);
        m_count = ok ? int(count) : -2;
    }

private:
    // An identified proxy of the device (kept until Close), or null when its identity query failed.
    RemoteDevice* Identify(const ZVNS::DeviceID& device)
    {
        {
            std::lock_guard<std::mutex> hold(m_answerLock);
            m_ready = -1;
        }
        RemoteDevice* proxy = m_core->GetRemoteDevice(device, this);
        if (!proxy)
            return nullptr;
        const bool answered = WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(m_answerLock);
                return m_ready >= 0;
            },
            kMIDIIdentityQueryMs, 10);
        bool ok = false;
        {
            std::lock_guard<std::mutex> hold(m_answerLock);
            ok = answered && m_ready == 1;
        }
        CVESKCoreLock lock(*m_core);
        if (!ok) {
            // A failed proxy leaves the table with its last reference, so the next try asks again.
            ZVG::CTrashCanItem::Release(proxy);
            return nullptr;
        }
        m_proxies.push_back(proxy);
        return proxy;
    }

    // The device's answer for the output; -1 without an answer, -2 for a refusal.
    int DestinationCount(RemoteDevice* proxy, uint16_t output)
    {
        {
            std::lock_guard<std::mutex> hold(m_answerLock);
            m_count = -1;
        }
        if (!proxy->GetDestinationCount(this, output))
            return -1;
        WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(m_answerLock);
                return m_count != -1;
            },
            kMIDIRouteAnswerMs, 10);
        std::lock_guard<std::mutex> hold(m_answerLock);
        return m_count;
    }

    CTCPIPVESKCore* m_core = nullptr;
    std::vector<RemoteDevice*> m_proxies;
    std::mutex m_answerLock;
    int m_ready = -1;
    int m_count = -1;
};

// One node: its folder, settings, driver and program.
struct CMIDINode {
    std::string name;
    std::string ns;
    std::string adapter;
    std::string root;
    uint16_t tcpPort = 0;
    uint32_t machineID = 0;
    CVMidiDriverProcess driver;
    CNodeProcess program;

    ZVNS::DeviceID ServiceDevice() const { return ZVNS::DeviceID(kServiceDeviceMajor, kServiceDeviceMinor, machineID, 0); }
    ZVNS::DeviceID MIDI2ZV(uint32_t port) const
    {
        return ZVNS::DeviceID(kServiceDeviceMajor, kServiceDeviceMinor, machineID, uint16_t(kVirtualMIDI2ZVFirstId + port));
    }
    ZVNS::DeviceID ZV2MIDI(uint32_t port) const
    {
        return ZVNS::DeviceID(kServiceDeviceMajor, kServiceDeviceMinor, machineID, uint16_t(kVirtualZV2MIDIFirstId + port));
    }
    std::string PortPath(uint32_t port) const { return PortSocketPath(root, port); }

    // Writes the node's settings, starts its driver, then its program, and waits until the program
    // takes TCP links. Empty on success, else why not.
    std::string Start()
    {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec)
            return "cannot make " + root;
        {
            CScopedRoot scoped(root);
            const std::u16string wide = Wide(adapter);
            if (!ZVG::RegWriteString(wide.c_str(), ZVG::kServiceRegistryKey, ZUZ::kRegistryActiveEthernet) ||
                !ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZUZ::kRegistryTCPIPPort, tcpPort) ||
                !ZVG::RegWriteDword(ZVG::kServiceRegistryKey, ZVG::kMachineIDValue, machineID))
                return "cannot write the settings of " + name;
        }
        std::string why = driver.Start(ns, root, root + "/zvvmidid.log");
        if (!why.empty())
            return name + ": " + why;
        why = program.Start(ns, name, root, root + "/ZVVNM.log", true);
        if (!why.empty())
            return name + ": " + why;
        const bool up = WaitUntil(
            [&] {
                bool accepted = false;
                ZTest::CNetnsPair::RunIn(ns, [&] {
                    ZNodeTest::NodeClient probe;
                    accepted = probe.Connect(tcpPort);
                });
                return accepted || !program.Running();
            },
            kMIDINodeStartMs, 50);
        if (!up || !program.Running())
            return name + " does not take programs; its output:\n" + program.LogTail(20);
        return {};
    }

    void Stop()
    {
        program.Kill();
        driver.Kill();
    }
};

// Two nodes on the namespaces and adapters given. Settings: TCP ports and machine identifiers of
// their own, so that a mix-up shows.
class CMIDINodePair {
public:
    static constexpr uint16_t kFirstTCPIPPort = 41101;
    static constexpr uint32_t kFirstMachineID = 0x4D000001;

    ~CMIDINodePair() { Stop(); }

    // Empty once both programs take links; otherwise why not.
    std::string Start(const std::string& nsA, const std::string& ifA, const std::string& nsB, const std::string& ifB)
    {
        // Short folder names: the driver's socket paths must stay within 107 bytes.
        char pattern[] = "/tmp/zvme-XXXXXX";
        if (!::mkdtemp(pattern))
            return "cannot make the nodes' folders";
        m_folder = pattern;
        const std::string nss[2] = {nsA, nsB}, ifs[2] = {ifA, ifB};
        for (size_t i = 0; i < 2; ++i) {
            nodes[i].name = i == 0 ? "nodea" : "nodeb";
            nodes[i].ns = nss[i];
            nodes[i].adapter = ifs[i];
            nodes[i].root = m_folder + "/" + (i == 0 ? "a" : "b");
            nodes[i].tcpPort = uint16_t(kFirstTCPIPPort + i);
            nodes[i].machineID = kFirstMachineID + uint32_t(i);
        }
        for (CMIDINode& node : nodes) {
            const std::string why = node.Start();
            if (!why.empty())
                return why;
        }
        return {};
    }

    void Stop()
    {
        router.Close();
        for (CMIDINode& node : nodes)
            node.Stop();
        if (!m_folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_folder, ec);
            m_folder.clear();
        }
    }

    // Routes A's "MIDI->ZV" device of virtual port `portA` to B's "ZV->MIDI" device of `portB`
    // through a routing program on A. Empty on success, else why not.
    std::string Route(uint32_t portA, uint32_t portB)
    {
        std::string why = router.Open(nodes[0].ns, nodes[0].tcpPort);
        if (why.empty())
            why = router.RouteMIDI(nodes[0].MIDI2ZV(portA), nodes[1].ZV2MIDI(portB));
        return why;
    }

    // The nodes' transport, network-control, statistics and link pages (each link's flow-control
    // status: whether its program is held back), then the end of their output: what a failed test
    // shows.
    std::string Diagnostics()
    {
        for (CMIDINode& node : nodes)
            node.program.SendInput("T\nN\nS\nM\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return Logs(160);
    }

    std::string Logs(size_t lines = 25)
    {
        std::string all;
        for (CMIDINode& node : nodes)
            all += "---- " + node.name + " (" + node.program.LogPath() + ")\n" + node.program.LogTail(lines);
        return all;
    }

    CMIDINode nodes[2];
    CMIDIRouteClient router;

private:
    std::string m_folder;
};

} // namespace ZE2E
