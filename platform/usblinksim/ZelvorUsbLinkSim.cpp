// ZelvorUsbLinkSim: one simulated device of the USB link driver, driven from standard input, for
// trying the USB link-port plug-in (and a service that loads it) without hardware.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/usb/UsbLinkSimulator.h"

namespace {

// Runs one simulated USB link device from the command line. Options pick its name and either a
// built configuration descriptor (kind, packet size, optional fault) or raw bytes read from a
// file, and the device is plugged at once. Standard input then drives it line by line with plug,
// unplug and send, while every packet the host writes is printed from the device's thread. Both
// threads print through Print, which writes whole lines one at a time. On quit or end of input the
// device is unplugged before exit.
constexpr char kUsage[] =
    "usage: ZelvorUsbLinkSim [--name NAME] [--kind N] [--packet N] [--fault FAULT] [--configuration FILE]\n"
    "  Simulates one USB link device in $ZELVOR_ROOT/devices/usblink/<class>/NAME (default sim0).\n"
    "  --kind N            port kind declared by the device (default 2: protocol engine device)\n"
    "  --packet N          packet size of both bulk endpoints (default 64)\n"
    "  --fault FAULT       a configuration the plug-in must ignore: three-endpoints, mixed-packet-sizes,\n"
    "                      wrong-class, no-class-descriptor, wrong-total-length, interrupt-endpoints\n"
    "  --configuration F   answer the raw configuration descriptor in file F instead\n"
    "Commands, one per line: plug, unplug, send HEX... (device to host), quit.\n"
    "Every packet the host writes is printed as \"from host: HEX\".\n";

// Held by Print because the host-data handler prints on the device's thread while the command loop
// prints on the main thread; without it their lines could interleave.
std::mutex g_printLock;

void Print(const std::string& line)
{
    std::lock_guard<std::mutex> hold(g_printLock);
    std::cout << line << std::endl;
}

// Lowercase hex, two digits per byte, separated by blanks: {0x0A, 0xFF} gives "0a ff".
std::string Hex(const uint8_t* data, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (i)
            out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

// Hex bytes, separated by blanks or not ("01 02", "0102"); false on anything else.
bool ParseHex(std::istream& in, std::vector<uint8_t>& bytes)
{
    // All remaining words of the line are joined first, so "01 0203" and "010203" both give {1, 2,
    // 3}. An odd digit total such as "abc" fails before any byte is added, and an empty remainder
    // succeeds with no bytes.
    std::string digits;
    for (std::string word; in >> word;)
        digits += word;
    if (digits.size() % 2)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = nibble(digits[i]);
        const int low = nibble(digits[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return true;
}

// Base 0 lets strtoul take decimal, 0x hex or leading-0 octal, so "64", "0x40" and "0100" all give
// 64. The result is false on empty text, on trailing characters or on a value above max.
bool ParseNumber(const char* text, unsigned long max, unsigned long& value)
{
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    return *text && !*end && value <= max;
}

} // namespace

int main(int argc, char** argv)
{
    std::string name = "sim0";
    ZPlatform::SUsbLinkSimConfiguration configuration;
    ZPlatform::EUsbLinkSimFault fault = ZPlatform::EUsbLinkSimFault::None;
    std::string configurationFile;
    // Options come in pairs: a name and its value.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long number = 0;
        // An option without a value fails here, and so does an unknown option through the last
        // branch; both print the usage and exit with 2. --packet accepts 1 to 0x7FF and sets both
        // endpoints' sizes.
        bool ok = value != nullptr;
        if (ok && option == "--name")
            name = value;
        else if (ok && option == "--kind" && (ok = ParseNumber(value, 255, number)))
            configuration.kind = uint8_t(number);
        else if (ok && option == "--packet" && (ok = ParseNumber(value, 0x7FF, number) && number > 0))
            configuration.inPacketSize = configuration.outPacketSize = uint16_t(number);
        else if (ok && option == "--fault")
            ok = ZPlatform::ParseUsbLinkSimFault(value, fault);
        else if (ok && option == "--configuration")
            configurationFile = value;
        else
            ok = false;
        if (!ok) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    std::vector<uint8_t> descriptor;
    // A configuration file takes precedence: when one is given, --kind, --packet and --fault are
    // ignored, and the file's bytes are answered as they stand.
    if (configurationFile.empty()) {
        descriptor = ZPlatform::BuildUsbLinkConfiguration(configuration, fault);
    } else {
        std::ifstream file(configurationFile, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", configurationFile.c_str());
            return 1;
        }
        descriptor.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    ZPlatform::CUsbLinkSimDevice device(name, descriptor);
    device.SetHostDataHandler([](const uint8_t* data, size_t length) { Print("from host: " + Hex(data, length)); });
    // The device is plugged before any command is read; if plugging fails, the program exits with
    // 1 instead of entering the loop.
    if (!device.Plug()) {
        std::fprintf(stderr, "cannot plug %s\n", device.DevicePath().c_str());
        return 1;
    }
    Print("plugged " + device.DevicePath());
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        // Blank lines are skipped without a reply.
        if (!(words >> command))
            continue;
        if (command == "quit") {
            break;
        } else if (command == "plug") {
            Print(device.Plug() ? "plugged " + device.DevicePath() : "cannot plug");
        } else if (command == "unplug") {
            device.Unplug();
            Print("unplugged");
        } else if (command == "send") {
            std::vector<uint8_t> bytes;
            // SendToHost waits up to its default 5 seconds for the host to open the first IN pipe,
            // so this command can hold the loop that long. Its false result is printed as no open
            // pipe.
            if (!ParseHex(words, bytes))
                Print("send takes hex bytes");
            else
                Print(device.SendToHost(bytes) ? "sent " + std::to_string(bytes.size()) : "the host has no open pipe");
        } else {
            Print("commands: plug, unplug, send HEX..., quit");
        }
    }
    // Reached on quit or end of input, so the device's folder is removed before the process exits.
    device.Unplug();
    return 0;
}
