/*
 * Forwards Ethernet frames of one EtherType between interfaces of a network namespace and impairs
 * them on the way. Open makes one raw socket per interface. Run polls those sockets on its own
 * thread; ReadPort learns each source address and offers the frame to that port's FromNode stage.
 * Flush routes whatever the FromNode stages release into the ToNode stages of the destination
 * ports, then sends whatever those release. Each CImpairmentStage queues frames with a fixed delay
 * and decides for each frame, by script or by seeded random draws, whether to drop, duplicate,
 * hold back for reordering or pass it. m_mutex guards ports and stages between the relay thread
 * and the test's calls.
 */
#include "support/LossyRelay.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/Netns.h"

namespace ZTest {

namespace {
// Lost frames remembered per stage: far more than a sender has in flight.
constexpr size_t kLostKeysKept = 4096;
} // namespace

// ---------------------------------------------------------------------------------------------
// CImpairmentStage

void CImpairmentStage::Configure(const CImpairment& impairment)
{
    // This resets the script, the drop run and the memory of lost keys. It keeps queued frames,
    // any held frame and the counters.
    m_impairment = impairment;
    m_scriptIndex = 0;
    m_dropsInARow = 0;
    m_lostOrder.clear();
    m_lostKeys.clear();
}

bool CImpairmentStage::Roll(double percent)
{
    // 53 random bits as a value in [0, 100): the same for a seed on every standard library.
    const double value = double(m_random() >> 11) * (100.0 / 9007199254740992.0);
    // Percent 0 never hits and percent 100 always hits.
    return value < percent;
}

EFrameAction CImpairmentStage::Decide(bool mayLose, bool scripted)
{
    EFrameAction action = EFrameAction::Pass;
    // Scripted frames take script entries one each, in order. Once the script runs out, random
    // draws decide.
    if (scripted && m_scriptIndex < m_impairment.script.size()) {
        action = m_impairment.script[m_scriptIndex++];
        if (action == EFrameAction::Drop && !mayLose)
            action = EFrameAction::Pass;
    } else {
        // Three draws for every frame whatever the outcome, so one frame's fate does not shift
        // the decisions for the frames after it.
        const bool lose = Roll(m_impairment.lossPercent);
        const bool duplicate = Roll(m_impairment.duplicatePercent);
        const bool hold = Roll(m_impairment.reorderPercent);
        // Scripted drops count toward the run too. With a limit of 2, a third loss in a row is not
        // dropped, though the frame may still be duplicated or held.
        const bool burstFull = m_impairment.maxConsecutiveDrops != 0 && m_dropsInARow >= m_impairment.maxConsecutiveDrops;
        // Drop wins over duplicate, and duplicate wins over hold.
        if (lose && !burstFull && mayLose)
            action = EFrameAction::Drop;
        else if (duplicate)
            action = EFrameAction::Duplicate;
        else if (hold)
            action = EFrameAction::Hold;
    }
    m_dropsInARow = action == EFrameAction::Drop ? m_dropsInARow + 1 : 0;
    return action;
}

void CImpairmentStage::Offer(RelayFrame frame, RelayClock::time_point now)
{
    ++m_counters.offered;
    const uint64_t key = m_impairment.lossKey ? m_impairment.lossKey(frame) : CImpairment::kNeverLost;
    // Without lossKey, every frame may be lost. With it, a key already dropped once is passed, so
    // a resent frame with the same key gets through, and kNeverLost frames are never dropped.
    const bool mayLose = !m_impairment.lossKey || (key != CImpairment::kNeverLost && m_lostKeys.count(key) == 0);
    // A frame never lost leaves the script to the frames it is meant for.
    const bool neverLost = m_impairment.lossKey && key == CImpairment::kNeverLost;
    const EFrameAction action = Decide(mayLose, !neverLost);
    const RelayClock::time_point due = now + m_impairment.delay;
    switch (action) {
    case EFrameAction::Drop:
        ++m_counters.dropped;
        // insert reports false for a key already lost, so each key enters the order list once.
        // Beyond kLostKeysKept the oldest key is forgotten and may be lost again.
        if (m_impairment.lossKey && key != CImpairment::kNeverLost && m_lostKeys.insert(key).second) {
            m_lostOrder.push_back(key);
            if (m_lostOrder.size() > kLostKeysKept) {
                m_lostKeys.erase(m_lostOrder.front());
                m_lostOrder.pop_front();
            }
        }
        return;
    case EFrameAction::Duplicate:
        ++m_counters.duplicated;
        // The copy goes in first and then the original is moved in. Both are due at the same
        // moment.
        m_delayed.push_back({due, false, frame});
        m_delayed.push_back({due, false, std::move(frame)});
        return;
    case EFrameAction::Hold:
        m_delayed.push_back({due, true, std::move(frame)});
        return;
    case EFrameAction::Pass:
        m_delayed.push_back({due, false, std::move(frame)});
        return;
    }
}

void CImpairmentStage::Release(RelayClock::time_point now, std::vector<RelayFrame>* out)
{
    // The delay is the same for every frame of the stage, so the queue is in due order.
    while (!m_delayed.empty() && m_delayed.front().due <= now) {
        CDelayed next = std::move(m_delayed.front());
        m_delayed.pop_front();
        // Only one frame is held at a time. A hold frame that comes while another is held goes out
        // normally, followed by the held one.
        if (next.hold && !m_holding) {
            m_holding = true;
            m_holdUntil = next.due + m_impairment.holdLimit;
            m_held = std::move(next.frame);
            continue;
        }
        ++m_counters.released;
        // A held frame follows the next frame released. If A is held and then B falls due, the
        // output is B then A, with one reordered.
        out->push_back(std::move(next.frame));
        if (m_holding) {
            m_holding = false;
            ++m_counters.reordered;
            ++m_counters.released;
            out->push_back(std::move(m_held));
        }
    }
    // No later frame came before holdLimit ran out, so the held frame goes out alone.
    if (m_holding && m_holdUntil <= now) {
        m_holding = false;
        ++m_counters.holdExpired;
        ++m_counters.released;
        out->push_back(std::move(m_held));
    }
}

RelayClock::time_point CImpairmentStage::NextDue() const
{
    // max means nothing is waiting, and Run treats it as no deadline.
    RelayClock::time_point due = RelayClock::time_point::max();
    if (!m_delayed.empty())
        due = m_delayed.front().due;
    if (m_holding)
        due = std::min(due, m_holdUntil);
    return due;
}

// ---------------------------------------------------------------------------------------------
// CLossyRelay

CLossyRelay::CLossyRelay(uint64_t seed) : m_seed(seed) {}

CLossyRelay::~CLossyRelay() { Stop(); }

std::string CLossyRelay::Open(const std::string& ns, const std::vector<std::string>& interfaces)
{
    if (Running())
        return "the relay is running";
    // Counters and learnt addresses from an earlier Open are discarded along with the ports.
    CloseSockets();
    m_ports.clear();
    m_learnt.clear();
    std::string why;
    // RunIn answers false when the namespace cannot be entered. Failures inside the lambda are
    // reported through why instead.
    const bool entered = CNetnsPair::RunIn(ns, [&] {
        for (const std::string& name : interfaces) {
            CPort port;
            port.name = name;
            port.ifindex = int(if_nametoindex(name.c_str()));
            if (port.ifindex <= 0) {
                why = "no interface " + name + " in " + ns;
                return;
            }
            // Sockets belong to the namespace they are made in, whichever thread uses them later.
            port.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kRelayEtherType));
            if (port.fd < 0) {
                why = std::string("cannot open a raw socket: ") + std::strerror(errno);
                return;
            }
            const size_t index = m_ports.size();
            // Seeds of their own, so the directions do not mirror each other.
            port.fromNode = CImpairmentStage(m_seed * 1000003u + index * 2);
            // With seed 1, for example, port 0 gets 1000003 and 1000004 and port 1 gets 1000005
            // and 1000006, so every stage has a different seed.
            port.toNode = CImpairmentStage(m_seed * 1000003u + index * 2 + 1);
            // The port is pushed before bind so that, on any later failure, CloseSockets closes
            // its socket too.
            m_ports.push_back(std::move(port));
            CPort& p = m_ports.back();
            sockaddr_ll sll{};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(kRelayEtherType);
            sll.sll_ifindex = p.ifindex;
            if (bind(p.fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
                why = "cannot bind to " + name + ": " + std::strerror(errno);
                return;
            }
            // The frames a relay forwards are addressed to other hosts.
            packet_mreq mreq{};
            mreq.mr_ifindex = p.ifindex;
            mreq.mr_type = PACKET_MR_PROMISC;
            setsockopt(p.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq);
            const int size = kRelaySocketBuffer;
            // The FORCE options may go past the system limit but need privilege. Without
            // privilege, the plain option asks for a size the kernel may cap.
            if (setsockopt(p.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            if (setsockopt(p.fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
                setsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    });
    if (!entered)
        why = "cannot enter namespace " + ns;
    if (why.empty() && m_ports.empty())
        why = "no interfaces";
    // On failure every socket opened so far is closed. The ports stay listed with fd -1, and Start
    // refuses them.
    if (!why.empty())
        CloseSockets();
    return why;
}

std::string CLossyRelay::Start()
{
    if (Running())
        return {};
    if (m_ports.empty() || m_ports.front().fd < 0)
        return "the relay has no open ports";
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return {};
}

void CLossyRelay::Stop()
{
    // m_stop is set before the join so that Run leaves its loop within one poll timeout.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // Kernel drop counts are folded in before the sockets close, so counters read after Stop
    // include them.
    CloseSockets();
}

void CLossyRelay::CloseSockets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CPort& port : m_ports) {
        if (port.fd < 0)
            continue;
        tpacket_stats stats{};
        socklen_t length = sizeof stats;
        if (getsockopt(port.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
            port.counters.kernelDrops += stats.tp_drops;
        close(port.fd);
        port.fd = -1;
    }
}

void CLossyRelay::SetImpairment(size_t port, ERelayDirection direction, const CImpairment& impairment)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (port >= m_ports.size())
        return;
    (direction == ERelayDirection::FromNode ? m_ports[port].fromNode : m_ports[port].toNode).Configure(impairment);
}

CImpairmentCounters CLossyRelay::GetCounters(size_t port, ERelayDirection direction) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (port >= m_ports.size())
        return {};
    return (direction == ERelayDirection::FromNode ? m_ports[port].fromNode : m_ports[port].toNode).Counters();
}

CRelayPortCounters CLossyRelay::GetPortCounters(size_t port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (port >= m_ports.size())
        return {};
    CPort& p = m_ports[port];
    if (p.fd >= 0) {
        // Reading the kernel's statistics resets them, hence the sum kept in the port.
        tpacket_stats stats{};
        socklen_t length = sizeof stats;
        if (getsockopt(p.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
            p.counters.kernelDrops += stats.tp_drops;
    }
    return p.counters;
}

void CLossyRelay::Run()
{
    // fds matches m_ports index for index. Ports cannot change while the relay runs, since Open
    // refuses a running relay.
    std::vector<pollfd> fds(m_ports.size());
    for (size_t i = 0; i < m_ports.size(); ++i)
        fds[i] = {m_ports[i].fd, POLLIN, 0};
    while (!m_stop) {
        int timeout = kRelayPollMs;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            RelayClock::time_point due = RelayClock::time_point::max();
            for (const CPort& port : m_ports)
                due = std::min({due, port.fromNode.NextDue(), port.toNode.NextDue()});
            if (due != RelayClock::time_point::max()) {
                // The wait runs until the earliest stage deadline, rounded up so that poll does
                // not wake before a frame is due. It is capped at kRelayPollMs so that m_stop is
                // seen. A deadline 3.2 ms away gives a 4 ms wait.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - RelayClock::now()).count();
                timeout = int(std::clamp<int64_t>(wait, 0, kRelayPollMs));
            }
        }
        // The poll runs without the lock, so test calls can change impairments or read counters
        // while the relay waits.
        const int ready = poll(fds.data(), fds.size(), timeout);
        // EINTR simply runs the loop again. Any other error ends the relay thread.
        if (ready < 0 && errno != EINTR)
            break;
        std::lock_guard<std::mutex> lock(m_mutex);
        const RelayClock::time_point now = RelayClock::now();
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN)
                ReadPort(i, now);
        }
        // Flush runs on every pass, timeouts included, because delayed and held frames fall due
        // without new input.
        Flush(now);
    }
}

void CLossyRelay::ReadPort(size_t index, RelayClock::time_point now)
{
    CPort& port = m_ports[index];
    // A bounded batch, so one busy port cannot starve the others.
    for (int i = 0; i < 256; ++i) {
        RelayFrame frame(kRelayReadBuffer);
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC makes r the frame's real length. A frame larger than the buffer therefore
        // shows as r greater than the size and is counted as malformed.
        const ssize_t r = recvfrom(port.fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (r < 0)
            return;
        // Our own sends on this port come back as outgoing copies.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        ++port.counters.received;
        if (size_t(r) < kRelayEthernetHeader || size_t(r) > frame.size()) {
            ++port.counters.malformed;
            continue;
        }
        frame.resize(size_t(r));
        std::array<uint8_t, 6> source;
        // The source address is bytes 6 to 11 of the Ethernet header. Its entry records the last
        // port it came from, so a node that moves is followed.
        std::memcpy(source.data(), frame.data() + 6, 6);
        auto known = std::find_if(m_learnt.begin(), m_learnt.end(), [&](const auto& e) { return e.first == source; });
        if (known == m_learnt.end()) {
            // Bounded whatever the nodes send; the oldest address is forgotten first.
            if (m_learnt.size() >= kRelayMaxLearnt)
                m_learnt.erase(m_learnt.begin());
            m_learnt.emplace_back(source, index);
        }
        else
            known->second = index;
        // Routing happens only when the stage releases the frame, so a dropped frame never reaches
        // any port.
        port.fromNode.Offer(std::move(frame), now);
    }
}

void CLossyRelay::Route(size_t from, const RelayFrame& frame, RelayClock::time_point now)
{
    std::array<uint8_t, 6> destination;
    std::memcpy(destination.data(), frame.data(), 6);
    auto known = std::find_if(m_learnt.begin(), m_learnt.end(), [&](const auto& e) { return e.first == destination; });
    if (known != m_learnt.end()) {
        // A frame addressed to a node on the port it came in on is not sent back out.
        if (known->second != from)
            m_ports[known->second].toNode.Offer(frame, now);
        return;
    }
    // Frames for unknown destinations, broadcasts included, go to the ToNode stage of every other
    // port.
    for (size_t i = 0; i < m_ports.size(); ++i) {
        if (i != from)
            m_ports[i].toNode.Offer(frame, now);
    }
}

void CLossyRelay::Flush(RelayClock::time_point now)
{
    std::vector<RelayFrame> out;
    // All FromNode releases are routed first. With zero delay on both stages, a frame read in this
    // pass is therefore sent in this same Flush.
    for (size_t i = 0; i < m_ports.size(); ++i) {
        out.clear();
        m_ports[i].fromNode.Release(now, &out);
        for (const RelayFrame& frame : out)
            Route(i, frame, now);
    }
    for (CPort& port : m_ports) {
        out.clear();
        port.toNode.Release(now, &out);
        for (const RelayFrame& frame : out)
            Send(port, frame);
    }
}

void CLossyRelay::Send(CPort& port, const RelayFrame& frame)
{
    // MSG_DONTWAIT makes a full send buffer count as a send error instead of blocking. Frames are
    // not retried.
    if (send(port.fd, frame.data(), frame.size(), MSG_DONTWAIT) == ssize_t(frame.size()))
        ++port.counters.sent;
    else
        ++port.counters.sendErrors;
}

} // namespace ZTest
