#pragma once
// Shared set-up of the program's window tests: a home folder of the test's own (the user settings
// file and the warnings log land there), the user settings opened for the test's span, and a TCP
// port on which no service listens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "manager/guisupport/GuiTest.h"
#include "manager/shell/ManagerSettings.h"
#include "support/TcpPorts.h"

namespace ZAppTest {

class ScopedHome {
public:
    ScopedHome()
    {
        const char* old = std::getenv("HOME");
        if (old)
            previous = old;
        dir = juce::File::createTempFile("zelvor-home");
        dir.createDirectory();
        setenv("HOME", dir.getFullPathName().toRawUTF8(), 1);
    }
    ~ScopedHome()
    {
        setenv("HOME", previous.c_str(), 1);
        dir.deleteRecursively();
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const juce::File& Dir() const { return dir; }

private:
    juce::File dir;
    std::string previous;
};

// A fresh home with the user settings open.
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override { ManagerSettings::Open(); }
    void TearDown() override
    {
        ManagerSettings::Close();
        ZTest::PumpMessages(10);
    }

    ScopedHome home;
};

// A loopback port nobody listens on, and no other test program takes (support/TcpPorts.h).
inline uint16_t UnusedPort() { return ZTest::ReserveTcpPort(); }

} // namespace ZAppTest
