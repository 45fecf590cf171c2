#include "manager/widgets/ExternalLaunch.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ExternalLaunch {
namespace {

UrlOpener& UrlOpenerSlot()
{
    static UrlOpener slot;
    return slot;
}

ProcessStarter& ProcessStarterSlot()
{
    static ProcessStarter slot;
    return slot;
}

QuitRequester& QuitRequesterSlot()
{
    static QuitRequester slot;
    return slot;
}

} // namespace

void SetUrlOpener(UrlOpener opener) { UrlOpenerSlot() = std::move(opener); }
void SetProcessStarter(ProcessStarter starter) { ProcessStarterSlot() = std::move(starter); }
void SetQuitRequester(QuitRequester requester) { QuitRequesterSlot() = std::move(requester); }

bool OpenUrl(const juce::URL& url)
{
    if (UrlOpenerSlot())
        return UrlOpenerSlot()(url);
    return url.launchInDefaultBrowser();
}

bool ShowFolder(const juce::File& folder)
{
    return OpenUrl(juce::URL(folder));
}

bool StartProcess(const juce::File& program, const juce::File& workingFolder)
{
    if (ProcessStarterSlot())
        return ProcessStarterSlot()(program, workingFolder);
    return DefaultStartProcess(program, workingFolder);
}

void RequestQuit()
{
    if (QuitRequesterSlot()) {
        QuitRequesterSlot()();
        return;
    }
    juce::JUCEApplicationBase::quit();
}

bool DefaultStartProcess(const juce::File& program, const juce::File& workingFolder)
{
    const std::string path = program.getFullPathName().toStdString();
    const std::string folder = workingFolder.getFullPathName().toStdString();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // The exec's failure comes back through the pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    // Started through a short-lived middle process, so that the program belongs to no one here:
    // no zombie while the manager runs, and nothing tied to the manager's end.
    const pid_t middle = fork();
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (middle == 0) {
        setsid();
        const pid_t child = fork();
        if (child == 0) {
            // The installer gets none of the manager's files and sockets, only the report pipe
            // (closed by the exec) and the standard three.
            if (report[1] > 3)
                close_range(3, unsigned(report[1]) - 1, 0);
            close_range(unsigned(report[1]) + 1, ~0u, 0);
            int error = 0;
            if (chdir(folder.c_str()) == 0)
                execv(path.c_str(), argv);
            error = errno;
            (void)!write(report[1], &error, sizeof error);
            _exit(127);
        }
        _exit(child < 0 ? 1 : 0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
}

} // namespace ExternalLaunch
