// MakeDriverFile <output> <major.minor.build.revision> <name>: writes a driver file of a package,
// its version header followed by the driver's name.
#include "platform/driverstore/DriverStore.h"
#include "platform/base/FileAccess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace ZPlatform;

namespace {

bool ParseVersion(const std::string& text, SDriverVersion* version)
{
    uint16_t* parts[] = {&version->major, &version->minor, &version->build, &version->revision};
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (errno || end == p || value > 0xFFFF || *end != (i < 3 ? '.' : '\0'))
            return false;
        *parts[i] = uint16_t(value);
        // Steps past the dot to the next part.
        p = end + 1;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    SDriverVersion version;
    if (argc != 4 || !ParseVersion(argv[2], &version)) {
        std::fprintf(stderr, "Usage: MakeDriverFile <output> <major.minor.build.revision> <name>\n");
        return 2;
    }
    uint8_t header[kDriverVersionHeaderSize];
    EncodeDriverVersionHeader(version, header);
    // The file holds the encoded version header first, then the driver's name and a newline.
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes += argv[3];
    bytes += '\n';
    if (!WriteFileAtomic(argv[1], bytes.data(), bytes.size())) {
        std::fprintf(stderr, "MakeDriverFile: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
