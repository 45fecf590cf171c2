/*
 * Reads small state files whole within a size bound and splits their text into key=value pairs in
 * file order.
 */
#include "platform/base/KeyValueFile.h"

#include "platform/base/FileAccess.h"

namespace ZPlatform {

bool ReadSmallFile(const std::string& path, uint64_t maxBytes, std::string& text)
{
    CReadOnlyFile file;
    uint64_t size = 0;
    if (!file.Open(path) || !file.Size(size) || size > maxBytes)
        return false;
    // The string is sized from fstat before reading; a file that grows meanwhile is read only up
    // to that size, and one that shrinks makes ReadExact fail.
    text.assign(size_t(size), '\0');
    return size == 0 || file.ReadExact(text.data(), text.size());
}

bool ParseKeyValueLines(const std::string& text, std::vector<std::pair<std::string, std::string>>& out)
{
    bool wellFormed = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty())
            continue;
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c", and "=x" gives an
        // empty key. Pairs are appended to out, which is not cleared first, and parsing goes on
        // after a bad line.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            wellFormed = false;
        else
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return wellFormed;
}

} // namespace ZPlatform
