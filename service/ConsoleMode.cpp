/*
 * Runs the service core in the foreground and turns console input into one-letter commands.
 * RunConsoleMode starts the core, then waits on console input. CConsoleWordReader splits each
 * piece of input into words. ConsoleCommandKey and IsConsoleCommand map each word to a command for
 * RunCommand. The loop ends on X, on a signal or on a failed wait, and every way out goes through
 * ExitConsole, which prints statistics and shuts the host down.
 */
#include "service/ConsoleMode.h"

#include <cstdio>
#include <string>

#include "platform/ethernet/EthernetDriver.h"
#include "platform/service/ServiceConsole.h"
#include "platform/service/ServiceControl.h"
#include "service/ServiceHost.h"
#include "zuz/core/VNMCore.h"

namespace {

struct SMenuLine {
    char key;
    const char* text;
};

// In the order the menu lists them.
const SMenuLine kMenu[] = {
    {'X', "X\tExit\n"},
    {'D', "D\tDevice table\n"},
    {'N', "N\tNetwork control\n"},
    {'C', "C\tDestination cache\n"},
    {'R', "R\tReset statistics\n"},
    {'S', "S\tStatistics\n"},
    {'T', "T\tTransport\n"},
    {'M', "M\tLink manager\n"},
    {'E', "E\tList available ethernet interfaces\n"},
    {'A', "A\tAllocated memory\n"},
    {'L', "L\tLog options\n"},
};

// Tests the same six characters as std::isspace in the C locale, without a locale lookup or its
// rule against negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void PrintEthernetInterfaces()
{
    if (ZPlatform::HasRawEthernetCapability()) {
        ZUZ::CVNMCore::PrintEthernetInterfaces();
        return;
    }
    const std::string self = ZPlatform::GetOwnExecutablePath();
    // Falls back to the bare program name when the executable's own path is empty.
    std::printf("Listing the network interfaces needs CAP_NET_RAW: run ZVVNM as root, or grant it with\n"
                "  sudo setcap cap_net_raw+ep %s\n",
                self.empty() ? "ZVVNM" : self.c_str());
}

// The X path: statistics, then the window and the core end.
void ExitConsole()
{
    std::printf("Exiting...\n");
    CServiceHost& host = CServiceHost::Instance();
    if (ZUZ::CVNMCore* core = host.GetCore()) {
        core->PrintStatistics();
        // Flushing here puts the statistics out before anything the shutdown itself prints.
        std::fflush(stdout);
        host.Shutdown();
    }
    std::fflush(stdout);
}

// One command; false for X.
bool RunCommand(char key)
{
    ZUZ::CVNMCore* core = CServiceHost::Instance().GetCore();
    switch (key) {
    case 'X':
        return false;
    case 'D':
        core->PrintDeviceTable();
        break;
    case 'N':
        core->PrintNetworkControl();
        break;
    case 'C':
        core->PrintDestinationCache();
        break;
    case 'R':
        core->ResetStatistics();
        break;
    case 'S':
        core->PrintStatistics();
        break;
    case 'T':
        core->PrintTransport();
        break;
    case 'M':
        core->PrintLinkManager();
        break;
    case 'E':
        PrintEthernetInterfaces();
        break;
    // Also reached with key 0, which RunConsoleMode passes for any key IsConsoleCommand rejects.
    default:
        std::printf("Invalid command.\n");
        PrintConsoleMenu();
        break;
    }
    return true;
}

} // namespace

std::vector<std::string> CConsoleWordReader::Feed(const std::string& bytes)
{
    std::vector<std::string> words;
    for (char c : bytes) {
        if (IsSpace(c)) {
            if (!m_word.empty())
                words.push_back(std::move(m_word));
            m_word.clear();
            continue;
        }
        m_word += c;
        // A run of 1030 non-space characters gives one word of 1023, and the other 7 stay open
        // until whitespace or Finish.
        if (m_word.size() == kConsoleWordMaxChars) {
            words.push_back(std::move(m_word));
            m_word.clear();
        }
    }
    return words;
}

std::vector<std::string> CConsoleWordReader::Finish()
{
    std::vector<std::string> words;
    if (!m_word.empty())
        words.push_back(std::move(m_word));
    m_word.clear();
    return words;
}

char ConsoleCommandKey(const std::string& word)
{
    if (word.empty() || word[0] == '\r' || word[0] == '\n')
        return 0;
    const char c = word[0];
    if (c == kConsoleEscape)
        return 'X';
    // Only the first character counts, so "dev" and "d" both give 'D'.
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool IsConsoleCommand(char key)
{
    switch (key) {
    case 'X':
    case 'D':
    case 'N':
    case 'C':
    case 'R':
    case 'S':
    case 'T':
    case 'M':
    case 'E':
        return true;
    default:
        return false;
    }
}

void PrintConsoleMenu()
{
    std::printf("Available commands:\n");
    for (const SMenuLine& line : kMenu)
        std::printf("%s", line.text);
}

EConsoleExit RunConsoleMode()
{
    // Lines reach a pipe as they are printed, also those of the core's threads.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: the stop signals must reach this thread only.
    ZPlatform::CConsoleInput input;
    const bool inputOpen = input.Open();

    std::printf("Running...\n");
    CheckServiceSettings();
    const uint16_t port = ReadServicePort();
    std::printf("TCPIP Port: %d\n", int(port));
    if (CServiceHost::Instance().StartUp(port, true) != kStartUpOK) {
        std::fflush(stdout);
        return kConsoleExitFailed;
    }
    PrintConsoleMenu();
    std::fflush(stdout);

    CConsoleWordReader reader;
    // If the input could not be opened the loop never runs, and the console goes straight to
    // ExitConsole.
    bool running = inputOpen;
    while (running) {
        std::string bytes;
        int signal = 0;
        const ZPlatform::EConsoleEvent event = input.Wait(bytes, signal);
        std::vector<std::string> words;
        if (event == ZPlatform::EConsoleEvent::Input)
            words = reader.Feed(bytes);
        else if (event == ZPlatform::EConsoleEvent::EndOfInput)
            words = reader.Finish(); // then only a signal ends the program
        else
            running = false;
        for (const std::string& word : words) {
            const char key = ConsoleCommandKey(word);
            if (key == 0)
                continue;
            // A word that is not a command becomes 0 and falls into RunCommand's default case,
            // which prints the error and the menu.
            if (!RunCommand(IsConsoleCommand(key) ? key : 0)) {
                running = false;
                break;
            }
        }
        std::fflush(stdout);
    }
    ExitConsole();
    input.Close();
    return kConsoleExitOK;
}
