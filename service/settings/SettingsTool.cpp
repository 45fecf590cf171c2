/*
 * Implements the settings command-line tool. RunSettingsTool reads an optional --key and one
 * command, builds a context, and dispatches to List, Names, Get, Set or Delete. The context holds
 * the output callbacks, a store on the registry folder, and whether the key is the service's own.
 * Each command returns an exit code, and every store error goes through StoreFailure, which prints
 * one message per result code. Set resolves the value's type, parses the text into its stored byte
 * form, sets a damaged file aside and then writes.
 */
#include "service/settings/SettingsTool.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/ethernet/EthernetDriver.h"
#include "platform/settings/SettingsStore.h"
#include "platform/base/ZelvorRoot.h"
#include "protocol/os/Registry.h"
#include "service/settings/ServiceSettings.h"

namespace ZService {

namespace {

using ZPlatform::CSettingsStore;
using ZPlatform::SSettingValue;

constexpr char kUsage[] =
    "Usage:\n"
    "  zelvor-settings [--key KEY] list\n"
    "  zelvor-settings [--key KEY] get NAME\n"
    "  zelvor-settings [--key KEY] set [--dword|--string|--binary] NAME VALUE\n"
    "  zelvor-settings [--key KEY] delete NAME\n"
    "  zelvor-settings names\n"
    "KEY defaults to Software\\Zelvor\\ZVVNM; the store is $ZELVOR_ROOT/registry (/var/lib/zelvor/registry).\n"
    "A DWORD is decimal or 0x-hexadecimal, a binary value hexadecimal bytes (\"01 a2 ff\" or \"01a2ff\").\n";

// store is mutable so the commands, which all take a const SContext, can still call it; serviceKey
// decides whether the service's types and ranges apply.
struct SContext {
    const SSettingsToolOutput& output;
    mutable CSettingsStore store;
    std::string key;
    bool serviceKey;

    void Out(const std::string& text) const { output.out(text); }
    void Err(const std::string& text) const { output.err(text); }
};

// The attribute lets the compiler check arguments against the format; output longer than 511
// characters is cut off.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Decimal or 0x-hexadecimal, 0..0xFFFFFFFF, nothing else.
bool ParseDword(const std::string& text, uint32_t& value)
{
    // strtoull skips leading whitespace and accepts a sign, negating the result, so these are
    // refused before parsing.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    // Hex is chosen only when something follows the prefix; "0x" alone is parsed as decimal and
    // fails at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // Trailing characters, nothing parsed, overflow, or a value above 32 bits each refuse the
    // text; for example, 4294967296 parses but exceeds 0xFFFFFFFF.
    if (errno != 0 || !end || *end != 0 || end == text.c_str() || parsed > 0xFFFFFFFFull)
        return false;
    value = uint32_t(parsed);
    return true;
}

// Two hex digits make a byte, high digit first, and spaces, colons and commas are skipped
// anywhere, even inside a byte, so "0 1a2" gives 01 a2. An odd number of digits fails, while empty
// text succeeds with no bytes.
bool ParseBinary(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',')
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(uint8_t(high * 16 + v));
            high = -1;
        }
    }
    return high < 0;
}

std::string TypeName(uint32_t type)
{
    switch (type) {
    case ZPlatform::kSettingDword:
        return "dword";
    case ZPlatform::kSettingString:
        return "string";
    case ZPlatform::kSettingBinary:
        return "binary";
    default:
        return "type " + std::to_string(type);
    }
}

// The value as a user reads it back and could give it to "set".
std::string ValueText(const SSettingValue& value)
{
    // A DWORD is read little-endian: 1b a0 00 00 gives 40987.
    if (value.type == ZPlatform::kSettingDword && value.data.size() == 4) {
        const uint32_t v = uint32_t(value.data[0]) | (uint32_t(value.data[1]) << 8) |
                           (uint32_t(value.data[2]) << 16) | (uint32_t(value.data[3]) << 24);
        return std::to_string(v);
    }
    // Strings are UTF-16LE units up to the first zero unit; odd-length data, text that does not
    // convert, and anything not handled above fall through to hex.
    if (value.type == ZPlatform::kSettingString && value.data.size() % 2 == 0) {
        std::u16string units;
        for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
            const char16_t u = char16_t(value.data[i] | (value.data[i + 1] << 8));
            if (u == 0)
                break;
            units += u;
        }
        std::string text;
        if (ZPlatform::EthUtf16ToUtf8(units, &text))
            return text;
    }
    // The hex form, such as "01 a2 ff", is one that set --binary accepts back.
    std::string hex;
    for (size_t i = 0; i < value.data.size(); ++i)
        hex += Format(i ? " %02x" : "%02x", value.data[i]);
    return hex;
}

// Type and range rules apply only under the service's key; elsewhere a name like TCPIPPort is an
// ordinary value.
const SServiceSetting* Known(const SContext& c, const std::string& name)
{
    return c.serviceKey ? FindServiceSetting(name) : nullptr;
}

// The message and exit code for a store result other than success.
EToolExit StoreFailure(const SContext& c, int rc, const std::string& name, bool writing = false)
{
    const std::string folder = c.store.KeyFolder(c.key);
    switch (rc) {
    case ZPlatform::kSettingsNoKey:
        c.Err(Format("No key %s in the settings store %s\n", c.key.c_str(), ZPlatform::GetRegistryFolder().c_str()));
        return kToolExitNotFound;
    case ZPlatform::kSettingsNoValue:
        c.Err(Format("No value %s under %s\n", name.c_str(), c.key.c_str()));
        return kToolExitNotFound;
    case ZPlatform::kSettingsBadName:
        c.Err(Format("Not a usable key or value name: %s\\%s\n", c.key.c_str(), name.c_str()));
        return kToolExitRefused;
    case ZPlatform::kSettingsTooLarge:
        c.Err(Format("Value %s is too large\n", name.c_str()));
        return kToolExitRefused;
    case ZPlatform::kSettingsCorrupt:
        c.Err(Format("Settings file damaged: %s/.values cannot be read (\"%s set\" or the service's next start "
                     "keeps it aside and starts from no values)\n",
                     folder.c_str(), kSettingsToolName));
        return kToolExitStore;
    // errno is whatever the store call left behind; Set and Delete zero it before their calls.
    default:
        c.Err(Format("Cannot %s the settings store %s: %s (run as root, or set ZELVOR_ROOT to a folder of yours)\n",
                     writing ? "write" : "read", ZPlatform::GetRegistryFolder().c_str(), std::strerror(errno)));
        return kToolExitStore;
    }
}

EToolExit List(const SContext& c)
{
    std::vector<ZPlatform::SSettingsFileValue> values;
    int rc = c.store.ListValues(c.key, values);
    // Only a failure to list values is reported; if subkeys cannot be listed, they are simply
    // omitted.
    if (rc != ZPlatform::kSettingsOk)
        return StoreFailure(c, rc, "");
    for (const auto& v : values)
        c.Out(Format("%s = %s (%s)\n", v.name.c_str(), ValueText(v.value).c_str(), TypeName(v.value.type).c_str()));
    std::vector<std::string> subKeys;
    if (c.store.ListSubKeys(c.key, subKeys) == ZPlatform::kSettingsOk)
        for (const std::string& k : subKeys)
            c.Out(Format("%s\\ (key)\n", k.c_str()));
    return kToolExitOK;
}

EToolExit Get(const SContext& c, const std::string& name)
{
    SSettingValue value;
    const int rc = c.store.ReadValue(c.key, name, value);
    if (rc != ZPlatform::kSettingsOk)
        return StoreFailure(c, rc, name);
    c.Out(ValueText(value) + "\n");
    return kToolExitOK;
}

EToolExit Set(const SContext& c, uint32_t type, const std::string& name, const std::string& text)
{
    std::vector<uint8_t> data;
    // A service value keeps its table type: a given option must match it, and with no option the
    // table's type is used. Any other name needs an option.
    if (const SServiceSetting* known = Known(c, name)) {
        if (type != 0 && type != known->type) {
            c.Err(Format("%s is a %s value\n", known->name, TypeName(known->type).c_str()));
            return kToolExitRefused;
        }
        type = known->type;
    } else if (type == 0) {
        c.Err(Format("%s is not a value of the service: give its type (--dword, --string or --binary)\n",
                     name.c_str()));
        return kToolExitRefused;
    }
    if (type == ZPlatform::kSettingDword) {
        uint32_t value = 0;
        if (!ParseDword(text, value)) {
            c.Err(Format("%s: \"%s\" is not a number from 0 to 4294967295\n", name.c_str(), text.c_str()));
            return kToolExitRefused;
        }
        const SServiceSetting* known = Known(c, name);
        // For example, TCPIPPort 0 is refused with "Setting TCPIPPort = 0 is out of range
        // (1-65535)".
        if (known && !IsServiceSettingInRange(*known, value)) {
            c.Err(ServiceSettingRangeText(*known, value) + "\n");
            return kToolExitRefused;
        }
        // Stored little-endian: 40987 becomes 1b a0 00 00, the order ValueText reads back.
        for (int i = 0; i < 4; ++i)
            data.push_back(uint8_t(value >> (8 * i)));
    } else if (type == ZPlatform::kSettingString) {
        std::u16string units;
        // Zero units inside the text are refused, since ValueText stops at the first zero and
        // would show a shorter string.
        if (!ZPlatform::EthUtf8ToUtf16(text, &units) || units.find(char16_t(0)) != std::u16string::npos) {
            c.Err(Format("%s: the text is not valid UTF-8\n", name.c_str()));
            return kToolExitRefused;
        }
        for (char16_t u : units) {
            data.push_back(uint8_t(u));
            data.push_back(uint8_t(u >> 8));
        }
        // A zero unit ends the stored string.
        data.push_back(0);
        data.push_back(0);
    } else {
        if (!ParseBinary(text, data)) {
            c.Err(Format("%s: \"%s\" is not hexadecimal bytes\n", name.c_str(), text.c_str()));
            return kToolExitRefused;
        }
    }
    // A damaged file is kept aside, as the service does, and the write starts a fresh one.
    std::string keptAs;
    CSettingsStore& store = c.store;
    // Recovery runs before every write, so a damaged file is set aside and reported without
    // stopping the write.
    if (store.RecoverKey(c.key, keptAs) == ZPlatform::kSettingsCorrupt)
        c.Err(Format("Settings file damaged: kept as %s\n", keptAs.c_str()));
    errno = 0;
    const int rc = store.WriteValue(c.key, name, type, data.data(), data.size());
    if (rc != ZPlatform::kSettingsOk)
        return StoreFailure(c, rc, name, true);
    return kToolExitOK;
}

EToolExit Delete(const SContext& c, const std::string& name)
{
    errno = 0;
    const int rc = c.store.DeleteValue(c.key, name);
    if (rc != ZPlatform::kSettingsOk)
        return StoreFailure(c, rc, name, true);
    return kToolExitOK;
}

EToolExit Names(const SContext& c)
{
    // Ranges are shown only for ranged entries, as in "TCPIPPort (dword, 1-65535, default 40987):
    // ...".
    for (const SServiceSetting* s = ServiceSettingsBegin(); s != ServiceSettingsEnd(); ++s) {
        std::string range;
        if (s->ranged)
            range = Format(", %u-%u, default %u", unsigned(s->low), unsigned(s->high), unsigned(s->defaultValue));
        c.Out(Format("%s (%s%s): %s\n", s->name, TypeName(s->type).c_str(), range.c_str(), s->meaning));
    }
    return kToolExitOK;
}

} // namespace

EToolExit RunSettingsTool(const std::vector<std::string>& args, const SSettingsToolOutput& output)
{
    std::string key = ZVG::kServiceRegistryKey;
    size_t at = 0;
    // --help and -h are recognized only as the first word.
    if (at < args.size() && (args[at] == "--help" || args[at] == "-h")) {
        output.out(kUsage);
        return kToolExitOK;
    }
    // --key needs a following word; a lone trailing --key becomes the command and gets usage.
    if (at + 1 < args.size() && args[at] == "--key") {
        key = args[at + 1];
        at += 2;
    }
    // serviceKey compares with the same function used for setting names, so the default key
    // written in another letter case still gets the service's rules.
    SContext c{output, CSettingsStore(ZPlatform::GetRegistryFolder()), key, ZPlatform::SameSettingName(key, ZVG::kServiceRegistryKey)};
    auto usage = [&] {
        output.err(kUsage);
        return kToolExitUsage;
    };
    if (at >= args.size())
        return usage();
    // Each command needs an exact number of words; extra or missing words print usage and exit
    // with 2.
    const std::string command = args[at++];
    const size_t left = args.size() - at;
    if (command == "list" && left == 0)
        return List(c);
    if (command == "names" && left == 0)
        return Names(c);
    if (command == "get" && left == 1)
        return Get(c, args[at]);
    if (command == "delete" && left == 1)
        return Delete(c, args[at]);
    if (command == "set") {
        uint32_t type = 0;
        // With three words, the first must be a type option; with two, type 0 lets Set take the
        // type from the table or refuse.
        if (left == 3) {
            const std::string& option = args[at++];
            if (option == "--dword")
                type = ZPlatform::kSettingDword;
            else if (option == "--string")
                type = ZPlatform::kSettingString;
            else if (option == "--binary")
                type = ZPlatform::kSettingBinary;
            else
                return usage();
        } else if (left != 2) {
            return usage();
        }
        return Set(c, type, args[at], args[at + 1]);
    }
    return usage();
}

} // namespace ZService
