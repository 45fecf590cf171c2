// The software-upgrade server's reply: both layouts, the form decoding of the text and every
// malformed layout, which must give no result rather than a half-read one.
#include <gtest/gtest.h>

#include <string>

#include "manager/upgrade/UpgraderReply.h"

namespace {

// A code of -1 with argument 0 and empty text is what the parser returns for no result.
struct ReplyCase {
    const char* name;
    std::string body;
    int code;
    int argument;
    std::string text;
};

// The cases show the layouts. "ZVRE2" needs exactly code, argument and text, and "ZVRE" needs
// exactly code and text, with argument 0. A trailing line break is dropped, "+" and %XX escapes
// are decoded, and any other count of tokens, a non-numeric or overflowing number, a different
// prefix or an empty token gives no result.
TEST(UpgraderReply, ParsesEachLayoutAndRejectsTheRest)
{
    const ReplyCase cases[] = {
        {"update found", "ZVRE2 14 123 New%20version", 14, 123, "New version"},
        {"package available", "ZVRE 15 pkg/setup.zip", 15, 0, "pkg/setup.zip"},
        {"line break ends the line", "ZVRE 15 pkg/setup.zip\r\n", 15, 0, "pkg/setup.zip"},
        {"nothing to do", "ZVRE 0 none", 0, 0, "none"},
        {"plus and hex bytes", "ZVRE2 14 9 %3Cp%3Ea+b%2fc%3C/p%3E", 14, 9, "<p>a b/c</p>"},
        {"ZVRE2 with three tokens", "ZVRE2 14 123", -1, 0, ""},
        {"ZVRE with four tokens", "ZVRE 14 123 text", -1, 0, ""},
        {"ZVRE2 with five tokens", "ZVRE2 14 123 a b", -1, 0, ""},
        {"prefix followed by another digit", "ZVRE3 14 1 x", -1, 0, ""},
        {"prefix followed by a letter", "ZVREX 14 x", -1, 0, ""},
        {"no prefix", "<html>404 - Not found</html>", -1, 0, ""},
        {"lower-case prefix", "zvre 14 x", -1, 0, ""},
        {"empty body", "", -1, 0, ""},
        {"code not a number", "ZVRE abc x", -1, 0, ""},
        {"code with trailing letters", "ZVRE 14x x", -1, 0, ""},
        {"argument not a number", "ZVRE2 14 1x x", -1, 0, ""},
        {"code beyond an int", "ZVRE 2147483648 x", -1, 0, ""},
        {"two spaces make an empty token", "ZVRE  15 x", -1, 0, ""},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE puts the case's name on any failure below, so one loop reports which case
        // broke.
        const ZVS_Result r = ZVS_Reply::Parse(c.body);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.argument, c.argument);
        EXPECT_EQ(r.text, c.text);
    }
}

// A "%" not followed by two hex digits is kept literally, and a valid escape after it still
// decodes. Escapes decode to raw bytes, so a multi-byte UTF-8 sequence comes out whole.
TEST(UpgraderReply, FormDecodingLeavesBadEscapesAlone)
{
    EXPECT_EQ(ZVS_Reply::FormDecode("100%"), "100%");
    EXPECT_EQ(ZVS_Reply::FormDecode("%4"), "%4");
    EXPECT_EQ(ZVS_Reply::FormDecode("%zz%41"), "%zzA");
    EXPECT_EQ(ZVS_Reply::FormDecode("%e2%82%ac"), "\xe2\x82\xac");
}

// The last path segment of the server's address is replaced by the reply's relative path. Scheme,
// host, port and folders are kept.
TEST(UpgraderReply, DownloadAddressIsTheServerFolderAndThePath)
{
    EXPECT_EQ(ZVS_Reply::DownloadAddress("https://upgrade.example/zelvor/Upgrader.ashx", "pkg/setup.zip"),
              "https://upgrade.example/zelvor/pkg/setup.zip");
    EXPECT_EQ(ZVS_Reply::DownloadAddress("http://127.0.0.1:8080/Upgrader.ashx", "p.zip"), "http://127.0.0.1:8080/p.zip");
}

} // namespace
