#pragma once
// The software-upgrade server's reply: one line of text, "ZVRE <code> <text>" or
// "ZVRE2 <code> <argument> <text>", the text form-encoded. Plain C++ on bytes from the network, so
// it is fuzzed and tested without JUCE. Thread safety: pure functions.
#include <string>
#include <string_view>

struct ZVS_Result {
    static constexpr int kNoReply = -1;
    int code = kNoReply; // kNoReply when the reply is not valid
    int argument = 0;    // 0 unless the reply carries one
    std::string text;    // form-decoded
};

namespace ZVS_Reply {

constexpr std::string_view kPrefix = "ZVRE";
constexpr std::string_view kPrefix2 = "ZVRE2";
constexpr size_t kTokensZVRE = 3;
constexpr size_t kTokensZVRE2 = 4;

// Result codes the program acts on.
constexpr int kCodeUpdateExists = 14;   // argument: the update identifier; text: its description
constexpr int kCodePackageAvailable = 15; // text: the package's path relative to the server's folder

// The reply's result; code kNoReply (argument 0, empty text) for any other layout.
ZVS_Result Parse(std::string_view body);

// "+" becomes a space, "%" with two hexadecimal digits the byte they name; anything else stays.
std::string FormDecode(std::string_view text);

// The server's address up to and including its last "/", followed by the relative path.
std::string DownloadAddress(std::string_view serverAddress, std::string_view relativePath);

} // namespace ZVS_Reply
