// The software-upgrade server's reply on any bytes. A valid result always comes from one of the
// two layouts, and decoding never makes a text longer than its encoded form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "manager/upgrade/UpgraderReply.h"

namespace {

// Far beyond a one-line reply; larger inputs only slow the run down.
constexpr size_t kMaxInput = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const auto copy = ZFuzz::ExactCopy(data, size);
    const std::string_view body(reinterpret_cast<const char*>(copy.get()), size);
    const ZVS_Result result = ZVS_Reply::Parse(body);
    if (result.code == ZVS_Result::kNoReply && result.argument == 0) {
        ZFuzz::Check(result.text.empty() || body.substr(0, ZVS_Reply::kPrefix.size()) == ZVS_Reply::kPrefix);
    } else {
        ZFuzz::Check(body.substr(0, ZVS_Reply::kPrefix.size()) == ZVS_Reply::kPrefix);
        ZFuzz::Check(result.text.size() <= body.size());
        ZFuzz::Check(result.argument == 0 || body.substr(0, ZVS_Reply::kPrefix2.size()) == ZVS_Reply::kPrefix2);
    }
    const std::string decoded = ZVS_Reply::FormDecode(body);
    ZFuzz::Check(decoded.size() <= body.size());
    const std::string address = ZVS_Reply::DownloadAddress(body, body);
    ZFuzz::Check(address.size() <= 2 * body.size());
    return 0;
}
