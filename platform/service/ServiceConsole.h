#pragma once
// Standard input of a console program together with the stop signals. A console program reads
// its commands from standard input; once that ends (a daemon or CI has none) it keeps running until
// SIGINT or SIGTERM, which arrive here as events instead of ending the process, so the program
// can shut down in order.
#include <cstddef>
#include <string>

namespace ZPlatform {

enum class EConsoleEvent { Input, EndOfInput, Signal, Failed };

constexpr size_t kConsoleReadBytes = 4096;

class CConsoleInput {
public:
    CConsoleInput() = default;
    ~CConsoleInput();
    CConsoleInput(const CConsoleInput&) = delete;
    CConsoleInput& operator=(const CConsoleInput&) = delete;

    // Blocks SIGINT and SIGTERM for the calling thread, and so for every thread it creates
    // afterwards, and opens a descriptor that receives them. Call it before other threads exist.
    bool Open();
    // Gives the signals back their previous mask. Pending ones stay pending.
    void Close();

    // Waits for the next bytes of standard input (Input, bytes set) or a stop signal (Signal,
    // signal set). The end of standard input is reported once (EndOfInput); later calls wait for
    // a signal only. Failed when neither can be waited for.
    EConsoleEvent Wait(std::string& bytes, int& signal);

private:
    int m_signalFd = -1;
    bool m_inputEnded = false;
    bool m_masked = false;
    unsigned char m_previousMask[128] = {}; // a sigset_t, kept opaque here
};

} // namespace ZPlatform
