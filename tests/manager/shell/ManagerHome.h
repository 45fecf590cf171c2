#pragma once
// A fresh temporary HOME (where the settings file lives) with the JUCE message manager and the
// user settings open for the life of a test; everything is restored after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <juce_events/juce_events.h>

#include "manager/shell/ManagerSettings.h"
#include "support/TempRoot.h"

class ManagerHome : public ::testing::Test {
protected:
    ManagerHome()
    {
        if (const char* home = std::getenv("HOME"))
            m_previousHome = home;
        setenv("HOME", m_home.path().c_str(), 1);
        ManagerSettings::Open();
    }
    ~ManagerHome() override
    {
        ManagerSettings::Close();
        setenv("HOME", m_previousHome.c_str(), 1);
    }

    // Where JUCE keeps the file on Linux for these storage options.
    std::filesystem::path SettingsFile() const
    {
        return m_home.path() / ".Zelvor Manager" / "Zelvor Manager.settings";
    }
    const std::filesystem::path& Home() const { return m_home.path(); }

private:
    juce::ScopedJuceInitialiser_GUI m_juce;
    ZTest::TempRoot m_home;
    std::string m_previousHome;
};
