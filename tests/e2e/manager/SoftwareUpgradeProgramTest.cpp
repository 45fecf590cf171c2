// The software upgrade as a user meets it in ZelvorManager: under a private Xvfb, against an
// upgrade server on loopback started here. The real pointer clicks "Check for new version" and
// "Proceed"; a signed package's installer (a script writing a marker file) starts and the manager
// quits. A package with a bad signature, cut off, cancelled or with an entry outside its folder
// starts nothing; the panel says why and the manager keeps running. The program's state file tells what the window shows.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ManagerE2E.h"
#include "manager/shell/ManagerSettings.h"
#include "manager/upgrade/software/SoftwarePackage.h"
#include "manager/upgrade/software/TestPackages.h"
#include "support/LocalHttpServer.h"

namespace {

constexpr int kWaitMs = 40000; // a sanitizer build on a loaded machine

using namespace ZManagerE2E;

class SoftwareUpgradeProgram : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (IsSkipped())
            return;
        tmp = base.getChildFile("tmp");
        tmp.createDirectory();
        marker = base.getChildFile("marker.txt");
        // The manager's private download folders are made here, where the test can look.
        setenv("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);

        package = ZTest::MakeZip({ZTest::MarkerProgram(marker.getFullPathName().toStdString()),
                                  {"docs/changes.txt", "faster", 0100644}});
        signature = signer.Sign(package);
        ASSERT_TRUE(server.Start([this](const ZTest::LocalHttpServer::Request& r) { return Answer(r); }));

        ManagerSettings::Open();
        ManagerSettings::Set(SoftwarePackage::kServerAddress, juce::String(server.Url("/zelvor/Upgrader.ashx")));
        ManagerSettings::Set(SoftwarePackage::kPublicKey, juce::String(signer.PublicHex()));
        SetStartupCheckUpdate(false);
        ManagerSettings::Close();
    }
    void TearDown() override
    {
        if (manager && manager->Running())
            manager.reset();
        server.Stop();
        unsetenv("TMPDIR");
        ManagerTest::TearDown();
    }

    ZTest::LocalHttpServer::Reply Answer(const ZTest::LocalHttpServer::Request& r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ZTest::LocalHttpServer::Reply reply;
        if (r.path == "/zelvor/Upgrader.ashx")
            reply.body = r.Form()["cmd"] == "UpdateCheck"
                             ? "ZVRE2 14 42 %3Cdiv%3E%3Ch1%3EZelvor+1.3%3C/h1%3E%3Cp%3EFaster%3C/p%3E%3C/div%3E"
                             : "ZVRE 15 packages/zelvor-1.3.zip";
        else if (r.path == "/zelvor/packages/zelvor-1.3.zip") {
            reply = packageReply;
            reply.body = package;
        }
        else if (r.path == "/zelvor/packages/zelvor-1.3.zip.sig")
            reply.body = signature;
        else
            reply.status = 404;
        return reply;
    }

    void StartManager()
    {
        // A port of this test's own: no service answers, whatever runs on the machine.
        ZServiceTest::UseFreePort();
        ManagerTest::StartManager();
    }
    void CheckAndFindTheUpdate()
    {
        const juce::StringArray check = {"PushButton", "text=\"Check for new version\"", "showing=1"};
        const juce::StringArray proceed = {"PushButton", "text=\"Proceed\"", "showing=1"};
        ASSERT_TRUE(WaitLine(check)) << Read(state) << Output();
        // The click shows when the button goes or the found version's "Proceed" comes.
        ASSERT_TRUE(ClickUntil([&] { return CentreOf(FindLine(Read(state), check)); },
                               [&] {
                                   const juce::String dump = Read(state);
                                   return FindLine(dump, check).isEmpty() || FindLine(dump, proceed).isNotEmpty();
                               },
                               kWaitMs / 3))
            << Read(state);
        ASSERT_TRUE(WaitLine(proceed)) << Read(state);
        // The panel has grown to show the description; "Proceed" sits at its foot.
        ASSERT_TRUE(WaitLine({"SoftwareUpgradeComponent", ",300,300"})) << Read(state);
        ASSERT_TRUE(ZServiceTest::WaitFor([&] {
            const juce::String dump = Read(state);
            return CentreOf(FindLine(dump, {"PushButton", "text=\"Proceed\""})).y >
                   CentreOf(FindLine(dump, {"SoftwareUpgradeComponent"})).y;
        }, kWaitMs));
        EXPECT_TRUE(WaitLine({"PushButton", "text=\"Check for new version\"", "visible=0"}));
        // The description is laid out in the view: an item per heading and paragraph.
        EXPECT_TRUE(WaitLine({"HTMLView::Item", "showing=1"}));
    }

    juce::File tmp, marker;
    ZTest::SigningKey signer;
    std::mutex mutex;
    std::string package, signature;
    ZTest::LocalHttpServer::Reply packageReply;
    ZTest::LocalHttpServer server;
};

TEST_F(SoftwareUpgradeProgram, ProceedStartsTheSignedInstallerAndQuits)
{
    StartManager();
    ASSERT_NO_FATAL_FAILURE(CheckAndFindTheUpdate());
    Screenshot("manager-upgrade-found.png");
    Click({"PushButton", "text=\"Proceed\""});
    EXPECT_EQ(manager->Wait(kWaitMs), 0) << Output();
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return marker.loadFileAsString().trim() == "started"; }, kWaitMs));
    ExpectNoSanitizerReport(Output());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].Form().at("cmd"), "UpdateCheck");
    EXPECT_EQ(requests[0].Form().at("curver"), "4615");
    EXPECT_EQ(requests[1].Form().at("cmd"), "Get");
    EXPECT_EQ(requests[1].Form().at("id"), "42");
    // Unpacked in a private folder of its own, whole.
    const juce::Array<juce::File> folders = tmp.findChildFiles(juce::File::findDirectories, false, "zvupgrade-*");
    ASSERT_EQ(folders.size(), 1);
    EXPECT_EQ(folders[0].getChildFile("unpacked/docs/changes.txt").loadFileAsString(), "faster");
}

TEST_F(SoftwareUpgradeProgram, BadPackagesStartNothingAndTheManagerKeepsRunning)
{
    StartManager();
    ASSERT_NO_FATAL_FAILURE(CheckAndFindTheUpdate());
    const std::string good = package;
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* says;
        bool cancel;
    };
    const Case cases[] = {
        {"bad signature", [&] { signature[0] ^= 1; }, "signature does not match", false},
        {"truncated download",
         [&] {
             packageReply.announcedLength = package.size() + 4096;
             packageReply.chunkBytes = 1024;
             packageReply.chunkPauseMs = 20;
         },
         "off", false},
        {"entry outside the folder",
         [&] {
             package = ZTest::MakeZip({ZTest::MarkerProgram(marker.getFullPathName().toStdString()),
                                       {"../../escaped.sh", "#!/bin/sh\n", 0100755}});
             signature = signer.Sign(package);
         },
         "leaves the package's folder", false},
        // Far more than the test waits for, sent slowly enough to stay alive until "Cancel".
        {"cancelled download",
         [&] {
             package.resize(64 << 20, 'x');
             packageReply.chunkBytes = 8192;
             packageReply.chunkPauseMs = 50;
         },
         "cancelled", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            c.spoil();
        }
        Click({"PushButton", "text=\"Proceed\"", "showing=1"});
        if (c.cancel) {
            ASSERT_TRUE(WaitLine({"AlertWindow", "Downloading the package...", "showing=1"})) << Read(state);
            ASSERT_TRUE(ZServiceTest::WaitFor([&] {
                for (const auto& r : server.Requests())
                    if (r.path == "/zelvor/packages/zelvor-1.3.zip")
                        return true;
                return false;
            }, kWaitMs));
            // A click on a window the X server has only just mapped can be lost: click again
            // while the progress window is still up.
            for (int attempt = 0; attempt < 10; ++attempt) {
                Click({"TextButton", "text=\"Cancel\"", "showing=1"});
                if (ZServiceTest::WaitFor([&] { return FindLine(Read(state), {"AlertWindow"}).isEmpty(); }, 3000))
                    break;
            }
        }
        EXPECT_TRUE(WaitLine({"juce::Label", c.says, "showing=1"})) << Read(state);
        Screenshot((std::string("manager-upgrade-refused-") + juce::String(c.name).replaceCharacter(' ', '-').toStdString() +
                    ".png").c_str());
        EXPECT_TRUE(manager->Running());
        EXPECT_FALSE(marker.exists());
        EXPECT_FALSE(base.getChildFile("escaped.sh").exists());
        EXPECT_TRUE(ZServiceTest::WaitFor(
            [&] { return tmp.getNumberOfChildFiles(juce::File::findFilesAndDirectories) == 0; }, kWaitMs));
        std::lock_guard<std::mutex> lock(mutex);
        package = good;
        signature = signer.Sign(package);
        packageReply = {};
    }
    // The panel stays usable: the good package goes through on the next try.
    Click({"PushButton", "text=\"Proceed\""});
    EXPECT_EQ(manager->Wait(kWaitMs), 0) << Output();
    EXPECT_TRUE(ZServiceTest::WaitFor([&] { return marker.loadFileAsString().trim() == "started"; }, kWaitMs));
    ExpectNoSanitizerReport(Output());
}

} // namespace
