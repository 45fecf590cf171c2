#pragma once
// The build installed as a user installs it ("cmake --install <build> --prefix <prefix>") into a
// fresh temporary prefix, once per test program and removed when it ends, and the installed
// programs run from there through a shell, as a user runs them.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ZInstalledTest {

// Quoted for the shell: nothing in the text is read by it.
inline std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct SRun {
    int status = -1; // the exit code, -1 when the command did not end normally
    std::string output; // standard output and error together
};

// Runs a shell command line (standard input from /dev/null unless the line says otherwise).
inline SRun Shell(const std::string& command)
{
    SRun run;
    FILE* pipe = ::popen(("exec 2>&1 </dev/null; " + command).c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, got);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline std::string Slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CInstalledTree {
public:
    static CInstalledTree& Get()
    {
        static CInstalledTree tree;
        return tree;
    }

    // Empty when the tree is installed; otherwise what the install said.
    const std::string& Error() const { return m_error; }
    const std::filesystem::path& Prefix() const { return m_prefix; }
    // A program as a user starts it: by its link in bin/.
    std::string Program(const std::string& name) const { return (m_prefix / "bin" / name).string(); }

private:
    CInstalledTree()
    {
        char pattern[] = "/tmp/zelvor-installed-XXXXXX";
        if (!::mkdtemp(pattern)) {
            m_error = "cannot make a temporary prefix";
            return;
        }
        m_prefix = pattern;
        const SRun run = Shell(Quote(ZELVOR_CMAKE_COMMAND) + " --install " + Quote(ZELVOR_BUILD_DIR) +
                               " --prefix " + Quote(m_prefix.string()));
        if (run.status != 0)
            m_error = "cmake --install failed (" + std::to_string(run.status) + "):\n" + run.output;
    }
    ~CInstalledTree()
    {
        std::error_code ec;
        if (!m_prefix.empty())
            std::filesystem::remove_all(m_prefix, ec);
    }

    std::filesystem::path m_prefix;
    std::string m_error;
};

} // namespace ZInstalledTest
