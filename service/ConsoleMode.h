#pragma once
// Console mode: the core runs in the foreground and one-letter commands, typed as words on
// standard input, print its tables. When standard input ends the program keeps running until
// SIGINT or SIGTERM, which take the same way out as the X command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A word is read with at most this many characters; a longer one goes on as the next word.
constexpr size_t kConsoleWordMaxChars = 1023;
constexpr char kConsoleEscape = 27;

// Splits standard input into whitespace-separated words as it arrives in pieces.
class CConsoleWordReader {
public:
    // Appends the bytes and answers the words they complete.
    std::vector<std::string> Feed(const std::string& bytes);
    // The word still open at the end of input, if any.
    std::vector<std::string> Finish();

private:
    std::string m_word;
};

// What a word asks for: its first character in upper case (X for Esc as well), or 0 when the
// word is empty or starts with a line break.
char ConsoleCommandKey(const std::string& word);
// True for the keys that act: X, D, N, C, R, S, T, M, E. A and L are listed only.
bool IsConsoleCommand(char key);

void PrintConsoleMenu();

// How console mode ended.
enum class [[nodiscard]] EConsoleExit : int {
    kConsoleExitOK = 0,
    kConsoleExitFailed = 1, // the core did not start
};
using enum EConsoleExit;

// Runs console mode to its end.
EConsoleExit RunConsoleMode();
