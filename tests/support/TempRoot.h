#pragma once
// Points ZELVOR_ROOT at a fresh temporary folder for the life of a test, and removes it after.
#include <filesystem>
#include <string>

namespace ZTest {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
};

} // namespace ZTest
