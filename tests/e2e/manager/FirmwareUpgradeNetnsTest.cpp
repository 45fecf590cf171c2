// The firmware-upgrade dialog as a user meets it: a ZVVNM program runs in a network namespace
// with its Ethernet transport on one end of a veth pair; at the other end a device, played by a
// thread of the test on a raw socket, runs its application and answers as a boot loader would.
// The dialog (with a test image in its table) starts its boot-loader manager inside the
// program's namespace and runs modally in a real window on the private Xvfb; the real pointer
// clicks its buttons. Screenshots of each run are kept in the build folder. Real time; needs
// root (skipped with the reason otherwise).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "manager/app/FirmwareUpdateComponent.h"
#include "ManagerE2E.h"
#include "manager/upgrade/DevicePayloads.h"
#include "manager/upgrade/FirmwareImageBuilder.h"
#include "manager/upgrade/PassThroughFrames.h"
#include "support/Netns.h"

using namespace ZTest;
using namespace ZManagerE2E;

namespace {

constexpr int kWaitMs = 60000; // sanitizer builds on a loaded machine, real time throughout
const EthMac kNodeMac = {0x02, 0x00, 0x00, 0x00, 0x0F, 0x01};
const EthMac kDeviceMac = {0x00, 0x50, 0xC2, 0x00, 0x0F, 0x02};
constexpr uint16_t kOldRevision = 0x0100;
constexpr uint16_t kNewRevision = 0x0107;
constexpr uint32_t kImageBytes = 4096 + 1024;

std::string MacText(const EthMac& m)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return U16(p) | (uint32_t(U16(p + 2)) << 16); }

// The device: a raw socket on its end of the wire and a thread that answers the node's
// pass-through frames as the device's application and then its boot loader would. With
// stallAfterBlocks set it falls silent after that many data blocks.
class CScriptedDevice {
public:
    explicit CScriptedDevice(int stallAfterBlocks = -1) : m_stallAfter(stallAfterBlocks) {}
    ~CScriptedDevice()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Made from inside the device's namespace; the socket stays there.
    bool Open(const std::string& ifname)
    {
        m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x8927));
        if (m_fd < 0)
            return false;
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(0x8927);
        a.sll_ifindex = int(::if_nametoindex(ifname.c_str()));
        return a.sll_ifindex > 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Run() { m_thread = std::thread([this] { Loop(); }); }

    // Payload types the device received, in order.
    std::vector<uint16_t> Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    bool Ended() const { return m_ended; }

private:
    SDeviceIdentity Identity() const
    {
        return SDeviceIdentity{2, 0x0101, 0x0033, m_upgraded ? kNewRevision : kOldRevision, 0x1};
    }
    void Send(const Bytes& payload)
    {
        const Bytes eth = FromDeviceOnWire(kNodeMac, kDeviceMac, payload);
        (void)::send(m_fd, eth.data(), eth.size(), 0);
    }
    void Request(uint32_t offset)
    {
        const SDeviceIdentity fw{2, 0x0101, 0x0033, kNewRevision, 0x1};
        Send(DataRequestBytes(fw, 0x1, offset, 1024));
    }

    void Loop()
    {
        uint32_t next = 0;
        int blocks = 0;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[2048];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Pass-through frames from the node only (flags of class 1), with a whole payload.
            if (n < 14 + 8 + 20 || std::memcmp(buffer + 6, kNodeMac.data(), 6) != 0 || buffer[14 + 3] != 0x01)
                continue;
            const uint32_t length = U32(buffer + 14 + 4);
            if (length < 20 || 14 + 8 + length > size_t(n))
                continue;
            const uint8_t* payload = buffer + 14 + 8;
            const uint16_t type = U16(payload + 2);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(type);
            }
            if (m_stalled)
                continue;
            switch (type) {
            case 0x0040: // discovery: the application answers
                Send(AnnouncementBytes(0x8041, Identity(), "Synth X"));
                break;
            case 0x0042: // enter the boot loader
                Send(AnnouncementBytes(0x8001, Identity(), "Synth X loader"));
                break;
            case 0x0002: // upgrade start
                next = 0;
                Request(next);
                break;
            case 0x0005: { // a data block: ask for the next, or end
                ++blocks;
                if (m_stallAfter >= 0 && blocks >= m_stallAfter) {
                    m_stalled = true;
                    break;
                }
                next += U16(payload + 20 + 4);
                if (next < kImageBytes) {
                    Request(next);
                    break;
                }
                const SDeviceIdentity fw{2, 0x0101, 0x0033, kNewRevision, 0x1};
                Send(PayloadBytes(0x8006, fw, WordBody(0)));
                m_upgraded = true;
                // The new firmware starts and says so.
                Send(AnnouncementBytes(0x8041, Identity(), "Synth X"));
                m_ended = true;
                break;
            }
            default:
                break;
            }
        }
    }

    int m_fd = -1;
    int m_stallAfter;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_upgraded{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<uint16_t> m_received;
};

// The calling thread inside a named network namespace for the object's lifetime; the sockets and
// threads made meanwhile stay there.
class CInNamespace {
public:
    explicit CInNamespace(const std::string& ns)
    {
        m_self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        m_entered = m_self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~CInNamespace()
    {
        if (m_entered)
            (void)::setns(m_self, CLONE_NEWNET);
        if (m_self >= 0)
            ::close(m_self);
    }
    bool Entered() const { return m_entered; }

private:
    int m_self = -1;
    bool m_entered = false;
};

class FirmwareUpgradeNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZELVOR_REQUIRE_DISPLAY();
        ZELVOR_REQUIRE_PROGRAM("xdotool");
        const std::string why = NetnsSkipReason(net);
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(net.Create(), "");
        ASSERT_EQ(RunCommand("ip -n " + net.nsA + " link set dev " + net.ifA + " address " + MacText(kNodeMac), true), 0);
        ASSERT_EQ(RunCommand("ip -n " + net.nsB + " link set dev " + net.ifB + " address " + MacText(kDeviceMac), true),
                  0);
        dir = juce::File::createTempFile("zelvor-firmware-e2e");
        dir.createDirectory();
        root = dir.getChildFile("root");
        root.createDirectory();
        // The node's Ethernet transport opens on its end of the wire.
        ASSERT_TRUE(SetActiveEthernet(root, net.ifA));
        node = StartNodeIn(net.nsA, root, dir.getChildFile("node.log"), kWaitMs);
        ASSERT_TRUE(node);

        image = BuildFirmwareImage(Recipe());
        rows.push_back({0x0101, 0x0033, kNewRevision, "Synth X", "Faster start-up", "support@zelvor.test",
                        image.data(), image.size()});
    }
    void TearDown() override
    {
        dialog.reset();
        node.reset();
        if (dir.exists())
            dir.deleteRecursively();
    }

    static SImageSpec Recipe()
    {
        SImageSpec recipe;
        recipe.modelID = 0x0033;
        recipe.revision = kNewRevision;
        recipe.flags = ZVBLM::kFirmwareFlagEnciphered;
        recipe.slots = {SSlotSpec{Pattern(kImageBytes, 5), 0, 1}};
        return recipe;
    }

    // The dialog and its boot-loader manager, whose connection and threads live in the node's
    // namespace; the device goes on the wire first so that it answers the first discovery.
    void StartDialog(CScriptedDevice& device)
    {
        ASSERT_TRUE(CNetnsPair::RunIn(net.nsB, [&] { ASSERT_TRUE(device.Open(net.ifB)); }));
        device.Run();
        dialog = std::make_unique<FirmwareUpdateComponent>(nullptr, rows, false);
        // The manager's first connection attempt may come before the node's server listens.
        ASSERT_TRUE(ZServiceTest::WaitFor([&] {
            CInNamespace inside(net.nsA);
            EXPECT_TRUE(inside.Entered());
            dialog->StartBootLoaderManager();
            auto* manager = static_cast<ZVBLM::CBootLoaderManager*>(dialog->GetManager());
            if (manager && manager->IsConnected())
                return true;
            dialog->ShutdownBootLoaderManager();
            return false;
        }, kWaitMs));
    }

    // Runs the script on a thread of its own while this (the message) thread runs the loop, in
    // which the dialog's modal run nests.
    void RunScript(const std::function<void()>& script)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            script();
            done = true;
            // A script that failed half-way leaves the dialog's modal run going, with the loop
            // below nested in it: end it, so that the test reports rather than hangs.
            juce::MessageManager::callAsync([] { juce::ModalComponentManager::getInstance()->cancelAllModalComponents(); });
        });
        PumpUntil([&] { return done.load(); }, 3 * kWaitMs);
        t.join();
    }

    // Waits (off the message thread) for a condition read on the message thread.
    bool WaitGui(const std::function<bool()>& condition, int ms = kWaitMs)
    {
        return ZServiceTest::WaitFor([&] {
            bool ok = false;
            RunOnMessageThread([&] { ok = condition(); });
            return ok;
        }, ms);
    }
    // Clicks the button with the real pointer once it shows, until the dialog reaches a page for
    // which `reached` holds.
    void Click(juce::Button& button, const std::function<bool()>& reached)
    {
        ASSERT_TRUE(WaitGui([&] { return button.isShowing(); })) << button.getButtonText();
        const auto centre = [&] {
            juce::Point<int> p;
            RunOnMessageThread([&] { p = button.getScreenBounds().getCentre(); });
            return p;
        };
        EXPECT_TRUE(ClickUntil(centre, [&] { return WaitGui(reached, 0); }, kWaitMs / 3))
            << button.getButtonText() << "\n" << dialog->GetLogText();
    }
    void Close()
    {
        Click(dialog->GetPostponeButton(), [&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageNone; });
        EXPECT_TRUE(WaitGui([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageNone && !dialog->isShowing(); }));
    }
    CNetnsPair net{"zvfu"};
    juce::File dir;
    juce::File root;
    std::unique_ptr<ZServiceTest::ProgramRunner> node;
    Bytes image;
    std::vector<ZVBLM::SFirmwareTableRow> rows;
    std::unique_ptr<FirmwareUpdateComponent> dialog;
};

TEST_F(FirmwareUpgradeNetns, TheDeviceIsListedUpgradedAndReportsItsNewRevision)
{
    CScriptedDevice device;
    StartDialog(device);
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetPendingCount() == 1; }, kWaitMs));
    RunScript([&] {
        // Four seconds after the device was found the dialog offers it.
        ASSERT_TRUE(WaitGui([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageOffer && dialog->isShowing(); }))
            << dialog->GetPage();
        juce::String listed;
        RunOnMessageThread([&] { listed = dialog->GetTextLabel().getText(); });
        EXPECT_EQ(listed, "Synth X:Faster start-up\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2000)); // the new window's first paint
        Screenshot("manager-firmware-offer-e2e.png");
        Click(dialog->GetYesButton(), [&] { return dialog->GetPage() != FirmwareUpdateComponent::kPageOffer; });

        ASSERT_TRUE(WaitGui([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageCompleted; }))
            << dialog->GetLogText();
        double progress = 0;
        juce::String text, title;
        RunOnMessageThread([&] {
            progress = dialog->GetProgress();
            text = dialog->GetTextLabel().getText();
            title = dialog->GetTitleLabel().getText();
        });
        EXPECT_DOUBLE_EQ(progress, 1.0);
        EXPECT_EQ(title, FirmwareUpdateComponent::kCompletedTitle);
        EXPECT_EQ(text, "Upgrading Synth X: Done\n");
        Screenshot("manager-firmware-done-e2e.png");
        Close();
    });
    // The device entered its boot loader, took the whole image and now runs the new revision.
    EXPECT_TRUE(device.Ended());
    const std::vector<uint16_t> got = device.Received();
    EXPECT_NE(std::find(got.begin(), got.end(), 0x0042), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), 0x0002), got.end());
    EXPECT_TRUE(PumpUntil([&] {
        ZVBLM::IRemoteDevice* d = dialog->GetManager()->GetFirstDevice();
        const bool ok = d && d->GetRevision() == kNewRevision && d->GetState() == ZVBLM::kDeviceStateNormal;
        if (d)
            d->Release();
        return ok;
    }, kWaitMs));
}

TEST_F(FirmwareUpgradeNetns, ADeviceThatFallsSilentMidUpgradeEndsFailedAndTheDialogCloses)
{
    CScriptedDevice device(2);
    StartDialog(device);
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetPendingCount() == 1; }, kWaitMs));
    RunScript([&] {
        ASSERT_TRUE(WaitGui([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageOffer && dialog->isShowing(); }));
        Click(dialog->GetYesButton(), [&] { return dialog->GetPage() != FirmwareUpdateComponent::kPageOffer; });
        // Two blocks went, then nothing: ten seconds later the upgrade ends as failed.
        ASSERT_TRUE(WaitGui([&] { return dialog->GetProgress() > 0.0; })) << dialog->GetLogText();
        ASSERT_TRUE(WaitGui([&] { return dialog->GetPage() == FirmwareUpdateComponent::kPageCompleted; }))
            << dialog->GetLogText();
        juce::String text;
        double progress = 0;
        RunOnMessageThread([&] {
            text = dialog->GetTextLabel().getText();
            progress = dialog->GetProgress();
        });
        EXPECT_EQ(text, "Upgrading Synth X: Failed\n");
        EXPECT_LT(progress, 1.0);
        Screenshot("manager-firmware-failed-e2e.png");
        Close();
    });
    EXPECT_FALSE(device.Ended());
}

} // namespace
