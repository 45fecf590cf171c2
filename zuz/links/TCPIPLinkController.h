#pragma once
// Lets programs on this computer reach the network manager over TCP: accepts connections on the
// service's TCP port, turns each into a TCP/IP message link registered in the link collection,
// and answers UDP discovery queries so that a program can learn the service's address.
//
// Discovery (UDP): a query of exactly 7 bytes, "QVNMIP" and a zero byte, to the query port; the
// answer, "RVNMIP" and a zero byte, goes to the asker's IPv4 address at the answer port (not to
// the port it was sent from), from a fresh unbound socket. Anything else gets no answer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "protocol/runtime/Thread.h"
#include "protocol/os/Win32Sockets.h"
#include "zuz/links/BaseLinkController.h"

namespace ZVG {
class CNamedEvent;
class CNamedMutex;
class CThreadManager;
} // namespace ZVG

namespace ZUZ {

class CLinkCollection;
class CTCPIPLinkReceiver;
class ILinkErrorNotificationHandler;

constexpr uint16_t kTCPIPLinkDefaultPort = 40987;
constexpr uint16_t kDiscoveryQueryPort = 40987;
constexpr uint16_t kDiscoveryAnswerPort = 40988;
constexpr uint32_t kDiscoveryDatagramSize = 7;
constexpr uint8_t kDiscoveryQuery[kDiscoveryDatagramSize] = {'Q', 'V', 'N', 'M', 'I', 'P', 0};
constexpr uint8_t kDiscoveryAnswer[kDiscoveryDatagramSize] = {'R', 'V', 'N', 'M', 'I', 'P', 0};
// Largest datagram read; longer ones fail the read and are ignored like any other bad query.
constexpr uint32_t kDiscoveryReceiveBufferSize = 256;
// Room the responder's socket asks for: over a thousand small datagrams, so that junk arriving
// while the responder waits for the CPU does not push a real query out.
constexpr int kDiscoverySocketReceiveBytes = 1 << 20;

// Whether a datagram is a discovery query: exactly the 7 query bytes.
bool IsDiscoveryQuery(const uint8_t* datagram, uint32_t length);

constexpr char kTCPIPAcceptThreadName[] = "TCPIP Link Ctrl";
constexpr char kDiscoveryThreadName[] = "IP Broadcaster";
// Each accept wake (once per period) waits for one connection, then takes every other one
// already waiting up to a bound, so that a burst of connections does not delay a real peer by
// seconds.
constexpr uint32_t kTCPIPAcceptPeriodMs = 1000;
// The responder wakes when its socket is readable (its wait is the read itself) and reads until
// the socket is empty, at most kDiscoveryReadsPerWake datagrams a wake; the next wake follows
// without a pause (period 0). A datagram costs one read and a comparison of at most 7 bytes, so a
// steady flood of junk only costs the responder's CPU time, and a query behind it is answered
// within milliseconds. The bound lets a flood that never ends still leave the thread's loop, where
// a stop is seen.
constexpr uint32_t kDiscoveryPeriodMs = 0;
constexpr uint32_t kDiscoveryReadsPerWake = 256;
constexpr uint32_t kTCPIPAcceptsPerWake = 64;
// Each TCP/IP link may need a writer thread (once its program falls behind): connections beyond
// this many open links are refused. The service reads the number from the setting "MaxTCPIPLinks".
constexpr uint32_t kTCPIPMaxLinksDefault = 256;
constexpr char kRegistryMaxTCPIPLinks[] = "MaxTCPIPLinks";
// How long Stop waits for either thread before it reports it as hung.
constexpr uint32_t kTCPIPLinkControllerStopTimeoutMs = 9999;

// Threads: Init, Start, Stop and Term come from the thread that starts or stops the service;
// the accept thread and the responder thread run on their own and only read the settings.
class CTCPIPLinkController : public CBaseLinkController, public ZVG::IThreadNotificationHandler {
public:
    // Settings that tests change; the defaults are the service's. Port 0 takes any free port.
    struct SSettings {
        uint16_t discoveryQueryPort = kDiscoveryQueryPort;
        uint16_t discoveryAnswerPort = kDiscoveryAnswerPort;
        uint32_t acceptPeriodMs = kTCPIPAcceptPeriodMs;
        uint32_t discoveryPeriodMs = kDiscoveryPeriodMs;
        uint32_t acceptsPerWake = kTCPIPAcceptsPerWake;
        // Open TCP/IP links (those awaiting deletion included) beyond which a connection is refused.
        uint32_t maxLinks = kTCPIPMaxLinksDefault;
    };

    // Answers discovery queries on its own thread.
    class CTCPIPLinkControllerIPAddressBroadcaster : public ZVG::IThreadNotificationHandler {
    public:
        CTCPIPLinkControllerIPAddressBroadcaster();
        ~CTCPIPLinkControllerIPAddressBroadcaster() override;

        void Init(ZVG::CThreadManager* threadManager);
        // Opens the socket, binds the query port and starts the thread, which pauses periodMs
        // between wakes; false (nothing running) when a step fails.
        bool Start(uint16_t queryPort, uint16_t answerPort, uint32_t periodMs);
        // Closes the socket (which releases a waiting read) and stops the thread.
        void Stop();

        bool IsRunning() const { return m_thread.IsThreadAlive(); }
        // The bound query port (the chosen one when port 0 was asked for), 0 when not bound.
        uint16_t GetQueryPort() const { return m_socket.LocalPort(); }
        uint32_t GetAnsweredCount() const { return m_answered.load(); }
        uint32_t GetIgnoredCount() const { return m_ignored.load(); }

        // Waits until a datagram arrives, then handles every one that waits, up to
        // kDiscoveryReadsPerWake in all.
        void OnThreadTimeout() override;

    private:
        // Reads and answers one datagram; false once the socket is closed.
        bool HandleOne();

        ZVG::CWin32UDPSocket m_socket;
        ZVG::CWin32Thread m_thread;
        std::atomic<uint16_t> m_answerPort{kDiscoveryAnswerPort};
        std::atomic<uint32_t> m_answered{0};
        std::atomic<uint32_t> m_ignored{0};
    };

    CTCPIPLinkController();
    // Stops both threads; links already made live on in the collection.
    ~CTCPIPLinkController() override;

    // Stores the values and prepares the threads; touches no socket. 0.
    ELinkResult Init(uint16_t port, CLinkCollection* collection, ZVG::CNamedEvent* event, ZVG::CNamedMutex* lock,
                     ILinkErrorNotificationHandler* linkErrorHandler, ZVG::CThreadManager* threadManager);
    // Only while stopped.
    void SetSettings(const SSettings& settings) { m_settings = settings; }
    const SSettings& GetSettings() const { return m_settings; }

    // Listens on the port and starts accepting, then starts the responder (its failure is
    // ignored). 0x1A01 before Init, 0x1A02 bind failed, 0x1A03 listen failed.
    ELinkResult Start() override;
    ELinkResult Stop() override;
    bool Term() override;

    // The bound TCP port (the chosen one when port 0 was given), 0 when not listening.
    uint16_t GetListenPort() const;
    bool IsAccepting() const { return m_acceptThread.IsThreadAlive(); }
    uint32_t GetAcceptedCount() const { return m_accepted.load(); }
    uint32_t GetLinkFailureCount() const { return m_linkFailures.load(); }
    // Connections closed at once because maxLinks links were open.
    uint32_t GetRefusedCount() const { return m_refused.load(); }
    CTCPIPLinkControllerIPAddressBroadcaster& GetResponder() { return m_responder; }
    // The thread that reads every link this controller made (null before the first link).
    std::shared_ptr<CTCPIPLinkReceiver> GetReceiver() const;

    // Waits for one connection, then accepts every one already waiting (up to the bound).
    void OnThreadTimeout() override;

private:
    // Accepts one connection and makes its link; false once the socket is closed or stopping.
    bool AcceptOne();
    void CreateLink(std::unique_ptr<ZVG::ITCPIPSocket> socket);

    bool m_initialised = false;
    // Made afresh by each Start, so the controller can be started again after a Stop.
    std::unique_ptr<ZVG::CWin32TCPIPSocket> m_listenSocket;
    ZVG::CWin32Thread m_acceptThread;
    uint16_t m_port = kTCPIPLinkDefaultPort;
    CLinkCollection* m_collection = nullptr;
    ZVG::CNamedEvent* m_event = nullptr;
    ZVG::CNamedMutex* m_lock = nullptr;
    ILinkErrorNotificationHandler* m_linkErrorHandler = nullptr;
    ZVG::CThreadManager* m_threadManager = nullptr;
    SSettings m_settings;
    // Made with the first link, on the accept thread; the links hold it too.
    std::shared_ptr<CTCPIPLinkReceiver> m_receiver;
    mutable std::mutex m_receiverGuard;
    std::atomic<uint32_t> m_accepted{0};
    std::atomic<uint32_t> m_linkFailures{0};
    std::atomic<uint32_t> m_refused{0};
    // Declared last: destroyed (and its thread stopped) first.
    CTCPIPLinkControllerIPAddressBroadcaster m_responder;
};

} // namespace ZUZ
