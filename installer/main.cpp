// DriverSetupHelper install <Drivers path> | uninstall
#include "installer/DriverSetup.h"

#include "platform/service/ServiceControl.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The message box: on a terminal the user answers; without one the answer comes from the
// environment, and is Cancel when it is not given.
bool AskRetry(const std::string& message, const std::string& caption)
{
    std::fprintf(stdout, "\n%s\n%s\n[R]etry or [C]ancel? ", caption.c_str(), message.c_str());
    std::fflush(stdout);
    bool retry = false;
    if (isatty(STDIN_FILENO)) {
        char line[64] = {};
        retry = std::fgets(line, sizeof line, stdin) && ZInstaller::IsRetryAnswer(line);
    } else {
        const char* answer = std::getenv(ZInstaller::kAnswerVariable);
        retry = answer && ZInstaller::IsRetryAnswer(answer);
        std::fprintf(stdout, "%s\n", retry ? "Retry" : "Cancel");
    }
    return retry;
}

// The virtual MIDI driver program is installed beside this one.
std::string VMidiDriverProgram()
{
    const std::string self = ZPlatform::GetOwnExecutablePath();
    const size_t slash = self.rfind('/');
    if (slash != std::string::npos && access((self.substr(0, slash + 1) + "zvvmidid").c_str(), X_OK) == 0)
        return self.substr(0, slash + 1) + "zvvmidid";
    return ZELVOR_VMIDID_PATH;
}

} // namespace

int main(int argc, char** argv)
{
    ZInstaller::SDriverSetupHost host;
    host.print = [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    };
    host.askRetry = AskRetry;
    host.vmidiDriverProgram = VMidiDriverProgram();
    return static_cast<int>(ZInstaller::RunDriverSetupHelper(std::vector<std::string>(argv, argv + argc), host));
}
