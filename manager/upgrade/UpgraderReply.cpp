/*
 * Parses the upgrade server's one-line replies and builds download addresses. Parse checks the
 * prefix, trims the line break, splits the line at spaces and accepts only the two known layouts.
 * Each layout is recognised by its first token and its exact token count. It reads a code, an
 * argument for the second layout, and a form-encoded text that FormDecode turns back into plain
 * text. Any other reply returns the result as it was default-constructed.
 */
#include "manager/upgrade/UpgraderReply.h"

#include <charconv>
#include <vector>

namespace ZVS_Reply {
namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A whole token of decimal digits (an optional minus sign first) that fits an int.
bool ParseInt(std::string_view token, int& value)
{
    if (token.empty())
        return false;
    const char* end = token.data() + token.size();
    // from_chars accepts a leading minus but no plus or spaces and reports out-of-range values as
    // an error; the end check rejects trailing characters such as "12x".
    const auto [ptr, ec] = std::from_chars(token.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Splits at each single space, so two spaces in a row give an empty token; the list always holds
// at least one token, which lets Parse read tokens[0] without a check.
std::vector<std::string_view> SplitAtSpaces(std::string_view body)
{
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (;;) {
        const size_t space = body.find(' ', start);
        if (space == std::string_view::npos) {
            tokens.push_back(body.substr(start));
            return tokens;
        }
        tokens.push_back(body.substr(start, space - start));
        start = space + 1;
        // More tokens than any layout has: the reply is invalid whatever follows.
        if (tokens.size() > kTokensZVRE2)
            return tokens;
    }
}

} // namespace

ZVS_Result Parse(std::string_view body)
{
    ZVS_Result result;
    if (body.substr(0, kPrefix.size()) != kPrefix)
        return result;
    // The server ends its one line with a line break, which is not part of the text.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.remove_suffix(1);
    const std::vector<std::string_view> tokens = SplitAtSpaces(body);
    int code = 0;
    int argument = 0;
    std::string_view text;
    if (tokens[0] == kPrefix && tokens.size() == kTokensZVRE) {
        if (!ParseInt(tokens[1], code))
            return result;
        text = tokens[2];
    } else if (tokens[0] == kPrefix2 && tokens.size() == kTokensZVRE2) {
        if (!ParseInt(tokens[1], code) || !ParseInt(tokens[2], argument))
            return result;
        text = tokens[3];
    } else {
        return result;
    }
    result.code = code;
    result.argument = argument;
    result.text = FormDecode(text);
    return result;
}

// A '+' becomes a space, and a '%' followed by two hex digits becomes that byte; a '%' without two
// digits after it stays as it is. So "a+b%20c" gives "a b c" and "50%" stays "50%".
std::string FormDecode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            decoded += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::string DownloadAddress(std::string_view serverAddress, std::string_view relativePath)
{
    // Keeps the server address up to and including its last slash and appends the relative path,
    // so "a/b/list" with "img.bin" gives "a/b/img.bin"; an address with no slash gives the path
    // alone.
    const size_t slash = serverAddress.rfind('/');
    std::string address(slash == std::string_view::npos ? std::string_view() : serverAddress.substr(0, slash + 1));
    address += relativePath;
    return address;
}

} // namespace ZVS_Reply
