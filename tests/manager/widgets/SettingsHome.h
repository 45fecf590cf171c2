#pragma once
// A fresh temporary HOME (where the user settings file lives) with the settings open for the life
// of a test. JUCE itself stays up: the GUI test environment owns it for the whole program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "manager/shell/ManagerSettings.h"
#include "support/TempRoot.h"

class SettingsHome : public ::testing::Test {
protected:
    SettingsHome()
    {
        if (const char* home = std::getenv("HOME"))
            m_previousHome = home;
        setenv("HOME", m_home.path().c_str(), 1);
        ManagerSettings::Open();
    }
    ~SettingsHome() override
    {
        ManagerSettings::Close();
        setenv("HOME", m_previousHome.c_str(), 1);
    }

private:
    ZTest::TempRoot m_home;
    std::string m_previousHome;
};
