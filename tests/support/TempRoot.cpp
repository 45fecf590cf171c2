/*
 * Creates a fresh temporary folder and points ZELVOR_ROOT at it, remembering any earlier value;
 * the destructor puts that value back or unsets the variable, then deletes the folder.
 */
#include "support/TempRoot.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace ZTest {

TempRoot::TempRoot()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvor-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so tmpl's own buffer then holds the created
    // path.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    if (const char* prev = std::getenv("ZELVOR_ROOT")) {
        m_previous = prev;
        m_hadPrevious = true;
    }
    setenv("ZELVOR_ROOT", m_path.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (m_hadPrevious)
        setenv("ZELVOR_ROOT", m_previous.c_str(), 1);
    else
        unsetenv("ZELVOR_ROOT");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

} // namespace ZTest
