#pragma once
// Result codes of the network manager's link layer: 0 = success, otherwise the component in the
// high byte and the reason in the low byte. A component may pass on the code of a component it
// called.
#include <cstdint>

namespace ZUZ {

constexpr uint16_t kLinkResultOK = 0;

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

// Link manager.
constexpr uint16_t kLinkManagerNotInitialised = 0x1101;
constexpr uint16_t kLinkManagerNoEvent = 0x1102;
constexpr uint16_t kLinkManagerNoDeviceTableHandler = 0x1103;
constexpr uint16_t kLinkManagerNullController = 0x1106;
constexpr uint16_t kLinkManagerAddNullApplication = 0x1108;
constexpr uint16_t kLinkManagerRemoveNullApplication = 0x110A;
constexpr uint16_t kLinkManagerApplicationNotListed = 0x110B;

// Merger.
constexpr uint16_t kMergerNotInitialised = 0x1201;
constexpr uint16_t kMergerNoLink = 0x1203;
constexpr uint16_t kMergerNoFrame = 0x1204;
// Not a code of the link layer's table: only frames that had to be dropped were found (the caller
// goes on, since good frames may wait behind them).
constexpr uint16_t kMergerFrameDropped = 0x1205;

// Link collection.
constexpr uint16_t kLinkCollectionNotInitialised = 0x1401;
constexpr uint16_t kLinkCollectionAddNullLink = 0x1403;
constexpr uint16_t kLinkCollectionInsertRefused = 0x1404;
constexpr uint16_t kLinkCollectionRemoveNullLink = 0x1405;
constexpr uint16_t kLinkCollectionLinkHasNoID = 0x1406;

// Plug-in engine message link and plug-in port table.
constexpr uint16_t kPluginPortTableNoMemory = 0x1603;
constexpr uint16_t kPluginEngineLinkNotConnected = 0x1604;
constexpr uint16_t kPluginEngineLinkSendFailed = 0x1605;

// TCP/IP message link.
constexpr uint16_t kTCPIPLinkNotInitialised = 0x1701;
constexpr uint16_t kTCPIPLinkNoSocket = 0x1702;
constexpr uint16_t kTCPIPLinkNoEvent = 0x1703;
constexpr uint16_t kTCPIPLinkNullSocket = 0x1704;
constexpr uint16_t kTCPIPLinkNullFrame = 0x1705;
constexpr uint16_t kTCPIPLinkTooLargeOrNoMemory = 0x170B;
constexpr uint16_t kTCPIPLinkSendFailed = 0x170C;
constexpr uint16_t kTCPIPLinkQueueEmpty = 0x170D;

// In-process message link.
constexpr uint16_t kInProcessLinkNotSetUp = 0x1801;
constexpr uint16_t kInProcessLinkQueueEmpty = 0x1805;
constexpr uint16_t kInProcessEngineSideNotConnected = 0x1808;
constexpr uint16_t kInProcessLinkConnectFailed = 0x180B;
constexpr uint16_t kInProcessEngineSideQueueEmpty = 0x180D;

// Plug-in link controller.
constexpr uint16_t kPluginLinkControllerNotInitialised = 0x1901;
constexpr uint16_t kPluginLinkControllerNoOwnPath = 0x1903;
constexpr uint16_t kPluginLinkControllerNoFolderSeparator = 0x1904;
constexpr uint16_t kPluginLinkControllerLoadFailed = 0x1905;

// TCP/IP link controller.
constexpr uint16_t kTCPIPLinkControllerNotInitialised = 0x1A01;
constexpr uint16_t kTCPIPLinkControllerBindFailed = 0x1A02;
constexpr uint16_t kTCPIPLinkControllerListenFailed = 0x1A03;

// Hosted-application base.
constexpr uint16_t kHostedApplicationNoEngine = 0x1B01;
constexpr uint16_t kHostedApplicationNoMemory = 0x1B04;

// Link application.
constexpr uint16_t kLinkApplicationNoLinkServer = 0x1C01;
constexpr uint16_t kLinkApplicationNullInterface = 0x1C02;
constexpr uint16_t kLinkApplicationNullPort = 0x1C03;
constexpr uint16_t kLinkApplicationNoMemoryForServer = 0x1C04;
constexpr uint16_t kLinkApplicationNoMemoryForBuffer = 0x1C05;
constexpr uint16_t kLinkApplicationEngineNotStarted = 0x1C07;
constexpr uint16_t kLinkApplicationTransportRefused = 0x1C08;
constexpr uint16_t kLinkApplicationServerNotReady = 0x1C0A;
constexpr uint16_t kLinkApplicationReceiveRefused = 0x1C0B;

constexpr uint8_t LinkResultComponent(uint16_t code) { return uint8_t(code >> 8); }
constexpr uint8_t LinkResultReason(uint16_t code) { return uint8_t(code); }

} // namespace ZUZ
