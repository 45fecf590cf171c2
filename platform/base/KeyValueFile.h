#pragma once
// Small state files of "key=value" lines, as the Linux layers keep them (service entries, device
// records).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ZPlatform {

// The whole file when it is a regular file of at most maxBytes.
bool ReadSmallFile(const std::string& path, uint64_t maxBytes, std::string& text);

// The key=value pairs of the text, in order; empty lines are passed over. Answers false when a
// line holds no '=' (that line is left out of out).
bool ParseKeyValueLines(const std::string& text, std::vector<std::pair<std::string, std::string>>& out);

} // namespace ZPlatform
