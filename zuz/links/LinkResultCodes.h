#pragma once
// Result codes of the network manager's link layer: 0 = success, otherwise the component in the
// high byte and the reason in the low byte. A component may pass on the code of a component it
// called, so the controllers, links and applications share one code space. Logs and tests read
// the numbers: never renumber.
#include <cstdint>

namespace ZUZ {

// Component bytes.
constexpr uint8_t kLinkComponentLinkManager = 0x11;
constexpr uint8_t kLinkComponentMerger = 0x12;
constexpr uint8_t kLinkComponentLinkCollection = 0x14;
constexpr uint8_t kLinkComponentPluginEngineLink = 0x16;
constexpr uint8_t kLinkComponentTCPIPLink = 0x17;
constexpr uint8_t kLinkComponentInProcessLink = 0x18;
constexpr uint8_t kLinkComponentPluginLinkController = 0x19;
constexpr uint8_t kLinkComponentTCPIPLinkController = 0x1A;
constexpr uint8_t kLinkComponentHostedApplication = 0x1B;
constexpr uint8_t kLinkComponentLinkApplication = 0x1C;

enum class [[nodiscard]] ELinkResult : uint16_t {
    kLinkResultOK = 0,

    // Link manager.
    kLinkManagerNotInitialised = 0x1101,
    kLinkManagerNoEvent = 0x1102,
    kLinkManagerNoDeviceTableHandler = 0x1103,
    kLinkManagerNullController = 0x1106,
    kLinkManagerAddNullApplication = 0x1108,
    kLinkManagerRemoveNullApplication = 0x110A,
    kLinkManagerApplicationNotListed = 0x110B,

    // Merger.
    kMergerNotInitialised = 0x1201,
    kMergerNoLink = 0x1203,
    kMergerNoFrame = 0x1204,
    // Not a code of the link layer's table: only frames that had to be dropped were found (the
    // caller goes on, since good frames may wait behind them).
    kMergerFrameDropped = 0x1205,

    // Link collection.
    kLinkCollectionNotInitialised = 0x1401,
    kLinkCollectionAddNullLink = 0x1403,
    kLinkCollectionInsertRefused = 0x1404,
    kLinkCollectionRemoveNullLink = 0x1405,
    kLinkCollectionLinkHasNoID = 0x1406,

    // Plug-in engine message link and plug-in port table.
    kPluginPortTableNoMemory = 0x1603,
    kPluginEngineLinkNotConnected = 0x1604,
    kPluginEngineLinkSendFailed = 0x1605,

    // TCP/IP message link.
    kTCPIPLinkNotInitialised = 0x1701,
    kTCPIPLinkNoSocket = 0x1702,
    kTCPIPLinkNoEvent = 0x1703,
    kTCPIPLinkNullSocket = 0x1704,
    kTCPIPLinkNullFrame = 0x1705,
    kTCPIPLinkTooLargeOrNoMemory = 0x170B,
    kTCPIPLinkSendFailed = 0x170C,
    kTCPIPLinkQueueEmpty = 0x170D,

    // In-process message link.
    kInProcessLinkNotSetUp = 0x1801,
    kInProcessLinkQueueEmpty = 0x1805,
    kInProcessEngineSideNotConnected = 0x1808,
    kInProcessLinkConnectFailed = 0x180B,
    kInProcessEngineSideQueueEmpty = 0x180D,

    // Plug-in link controller.
    kPluginLinkControllerNotInitialised = 0x1901,
    kPluginLinkControllerNoOwnPath = 0x1903,
    kPluginLinkControllerNoFolderSeparator = 0x1904,
    kPluginLinkControllerLoadFailed = 0x1905,

    // TCP/IP link controller.
    kTCPIPLinkControllerNotInitialised = 0x1A01,
    kTCPIPLinkControllerBindFailed = 0x1A02,
    kTCPIPLinkControllerListenFailed = 0x1A03,

    // Hosted-application base.
    kHostedApplicationNoEngine = 0x1B01,
    kHostedApplicationNoMemory = 0x1B04,

    // Link application.
    kLinkApplicationNoLinkServer = 0x1C01,
    kLinkApplicationNullInterface = 0x1C02,
    kLinkApplicationNullPort = 0x1C03,
    kLinkApplicationNoMemoryForServer = 0x1C04,
    kLinkApplicationNoMemoryForBuffer = 0x1C05,
    kLinkApplicationEngineNotStarted = 0x1C07,
    kLinkApplicationTransportRefused = 0x1C08,
    kLinkApplicationServerNotReady = 0x1C0A,
    kLinkApplicationReceiveRefused = 0x1C0B,
};
using enum ELinkResult;

// The number a log line or a caller outside the link layer sees.
constexpr uint16_t ToLinkResultCode(ELinkResult code) { return static_cast<uint16_t>(code); }
// A code that comes back as a number through the engine's link interface.
constexpr ELinkResult LinkResultFromCode(uint16_t code) { return static_cast<ELinkResult>(code); }
constexpr uint8_t LinkResultComponent(ELinkResult code) { return uint8_t(ToLinkResultCode(code) >> 8); }
constexpr uint8_t LinkResultReason(ELinkResult code) { return uint8_t(ToLinkResultCode(code)); }

} // namespace ZUZ
