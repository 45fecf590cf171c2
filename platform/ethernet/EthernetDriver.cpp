#include "platform/ethernet/EthernetDriver.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
// after net/if.h, whose definitions the kernel headers would otherwise clash with
#include <linux/capability.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace ZPlatform {

namespace {

DWORD GetLE32(const BYTE* p)
{
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

// Writes a NUL-terminated UTF-16 text into a byte range, cut to fit.
void PutText(BYTE* at, DWORD bytes, const std::u16string& text)
{
    const size_t units = std::min<size_t>(text.size(), bytes / 2 - 1);
    for (size_t i = 0; i < units; ++i) {
        at[2 * i] = BYTE(text[i]);
        at[2 * i + 1] = BYTE(text[i] >> 8);
    }
    at[2 * units] = 0;
    at[2 * units + 1] = 0;
}

} // namespace

DWORD CEthernetDriverBase::Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                                   DWORD* returned)
{
    if (returned)
        *returned = 0;
    switch (code) {
    case kEthIoctlInit:
        return DoInit();
    case kEthIoctlBind: {
        if (!in || inSize == 0 || inSize % 2 != 0)
            return EthError::InvalidParameter;
        std::u16string name;
        for (DWORD i = 0; i < inSize; i += 2)
            name.push_back(char16_t(in[i] | in[i + 1] << 8));
        return DoBind(name);
    }
    case kEthIoctlQueryOid: {
        if (!in || !out || inSize < kEthOidBufferSize || outSize < kEthOidBufferSize)
            return EthError::InvalidParameter;
        if (GetLE32(in) != kOidCurrentAddress)
            return EthError::NotSupported;
        BYTE mac[kEthMacSize];
        const DWORD err = DoQueryAddress(mac);
        if (err != EthError::Success)
            return err;
        if (out != in)
            std::memcpy(out, in, kEthOidBufferSize);
        std::memcpy(out + kEthOidValueOffset, mac, kEthMacSize);
        if (returned)
            *returned = kEthOidBufferSize;
        return EthError::Success;
    }
    case kEthIoctlDescribeBinding: {
        if (!in || !out || inSize < kEthBindingQuerySize)
            return EthError::InvalidParameter;
        // Read the query before anything is written: in and out are usually the same buffer.
        const DWORD index = GetLE32(in);
        const DWORD nameOffset = GetLE32(in + 4), nameBytes = GetLE32(in + 8);
        const DWORD descOffset = GetLE32(in + 12), descBytes = GetLE32(in + 16);
        auto fits = [outSize](DWORD offset, DWORD bytes) {
            return bytes >= 2 && uint64_t(offset) + bytes <= outSize;
        };
        if (!fits(nameOffset, nameBytes) || !fits(descOffset, descBytes))
            return EthError::InvalidParameter;
        std::u16string name, description;
        const DWORD err = DoDescribeBinding(index, &name, &description);
        if (err != EthError::Success)
            return err;
        PutText(out + nameOffset, nameBytes, name);
        PutText(out + descOffset, descBytes, description);
        if (returned)
            *returned = outSize;
        return EthError::Success;
    }
    default:
        return EthError::NotSupported;
    }
}

bool HasRawEthernetCapability()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    return (data[CAP_TO_INDEX(CAP_NET_RAW)].effective & CAP_TO_MASK(CAP_NET_RAW)) != 0;
}

bool EthUtf8ToUtf16(const std::string& in, std::u16string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = in[i];
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= in.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = in[i + k];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(char16_t(0xD800 + (cp >> 10)));
            out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(char16_t(cp));
        }
        i += extra + 1;
    }
    return true;
}

bool EthUtf16ToUtf8(const std::u16string& in, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | cp >> 6));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | cp >> 12));
            out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | cp >> 18));
            out->push_back(char(0x80 | (cp >> 12 & 0x3F)));
            out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

void ApplyDescriptionOverrides(const char* overrides, std::vector<CEthAdapterInfo>* adapters)
{
    if (!overrides)
        return;
    std::string text(overrides);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::string name = item.substr(0, eq);
            for (CEthAdapterInfo& a : *adapters)
                if (a.name == name)
                    a.description = item.substr(eq + 1);
        }
        start = end + 1;
    }
}

namespace {

constexpr const char* kDescriptionOverrideVariable = "ZELVOR_TEST_ETH_DESCRIPTIONS";
constexpr unsigned long kSiocGetWirelessName = 0x8B01; // SIOCGIWNAME: answers only for wireless devices
constexpr const char* kSysClassNet = "/sys/class/net/";

bool IoctlByName(int fd, unsigned long request, const std::string& name, ifreq* ifr)
{
    std::memset(ifr, 0, sizeof *ifr);
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    std::memcpy(ifr->ifr_name, name.c_str(), name.size());
    return ioctl(fd, request, ifr) == 0;
}

// Loopback and non-Ethernet interfaces are not adapters.
bool IsEthernetAdapter(int fd, const std::string& name)
{
    ifreq ifr;
    if (!IoctlByName(fd, SIOCGIFFLAGS, name, &ifr) || (ifr.ifr_flags & IFF_LOOPBACK))
        return false;
    return IoctlByName(fd, SIOCGIFHWADDR, name, &ifr) && ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

bool PathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// sysfs shows the interfaces of the namespace it was mounted in, which need not be the calling
// thread's: trust an entry only when its index matches.
bool SysfsEntryIsOurs(const std::string& name, unsigned index)
{
    std::ifstream f(kSysClassNet + name + "/ifindex");
    unsigned sysIndex = 0;
    return (f >> sysIndex) && sysIndex == index;
}

std::string DescribeAdapter(int fd, const std::string& name, unsigned index)
{
    ifreq ifr;
    bool wireless = IoctlByName(fd, kSiocGetWirelessName, name, &ifr);
    if (!wireless && SysfsEntryIsOurs(name, index)) {
        const std::string base = kSysClassNet + name;
        wireless = PathExists(base + "/wireless") || PathExists(base + "/phy80211");
    }
    std::string driver;
    ethtool_drvinfo info;
    std::memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name.c_str(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0)
        driver.assign(info.driver, strnlen(info.driver, sizeof info.driver));
    return FormatAdapterDescription(wireless, name, driver);
}

} // namespace

std::string FormatAdapterDescription(bool wireless, const std::string& name, const std::string& driver)
{
    std::string text = wireless ? "wireless adapter" : "Ethernet adapter";
    if (!name.empty()) {
        // Cut the name to the room left, never inside a UTF-8 sequence.
        size_t room = kEthMaxDescriptionLength - text.size() - 1;
        if (name.size() > room) {
            while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80)
                --room;
        } else {
            room = name.size();
        }
        if (room > 0)
            text += ' ' + name.substr(0, room);
    }
    if (!driver.empty() && text.size() + driver.size() + 3 <= kEthMaxDescriptionLength)
        text += " (" + driver + ")";
    return text;
}

int AdapterLinkState(const std::string& name)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ifreq ifr;
    const bool known = IoctlByName(fd, SIOCGIFFLAGS, name, &ifr);
    close(fd);
    if (!known)
        return -1;
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

bool ListEthernetAdapters(std::vector<CEthAdapterInfo>* adapters)
{
    adapters->clear();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct if_nameindex* list = if_nameindex();
    if (!list) {
        close(fd);
        return false;
    }
    for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name; ++p) {
        const std::string name = p->if_name;
        if (IsEthernetAdapter(fd, name))
            adapters->push_back({name, DescribeAdapter(fd, name, p->if_index)});
    }
    if_freenameindex(list);
    close(fd);
    std::sort(adapters->begin(), adapters->end(),
              [](const CEthAdapterInfo& a, const CEthAdapterInfo& b) { return a.name < b.name; });
    ApplyDescriptionOverrides(std::getenv(kDescriptionOverrideVariable), adapters);
    return true;
}

namespace {

// Frames are taken from a receive ring the kernel shares with us, so a frame costs the wait that
// announces it and no copy-out system call; in a burst the frames already in the ring cost none.
constexpr unsigned kRingFrameSize = 2048;        // a whole frame of the largest size with its header
constexpr unsigned kRingBlockSize = 32768;       // a multiple of the page size and of the frame size
constexpr unsigned kRingBlockCount = 16;         // 256 frames, more than the socket buffer held
constexpr unsigned kRingFrameCount = kRingBlockSize / kRingFrameSize * kRingBlockCount;

// One opened socket. A reader keeps its own reference, so closing the device never closes a
// descriptor that another thread is polling nor unmaps its ring; the wake descriptor tells that
// reader to let go.
struct CRawSocket {
    int fd = -1;
    int wakeFd = -1;
    int waitFd = -1; // epoll set of the reading thread's wait (kWait* are the indices it reports)
    BYTE* ring = nullptr; // null: the kernel has no ring; frames are read with recvfrom
    unsigned next = 0;    // the ring slot to look at next; only the reading thread uses it
    ~CRawSocket()
    {
        if (ring)
            munmap(ring, size_t(kRingBlockSize) * kRingBlockCount);
        if (fd >= 0)
            close(fd);
        if (wakeFd >= 0)
            close(wakeFd);
        if (waitFd >= 0)
            close(waitFd);
    }

    // Without the ring (an old kernel, or no memory for it) frames are read as before.
    void SetUpRing()
    {
        const int version = TPACKET_V2;
        if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
            return;
        tpacket_req request{};
        request.tp_block_size = kRingBlockSize;
        request.tp_block_nr = kRingBlockCount;
        request.tp_frame_size = kRingFrameSize;
        request.tp_frame_nr = kRingFrameCount;
        if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0)
            return;
        void* map = mmap(nullptr, size_t(kRingBlockSize) * kRingBlockCount, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            request = tpacket_req{};
            setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request);
            return;
        }
        ring = static_cast<BYTE*>(map);
    }

    tpacket2_hdr* Slot(unsigned index) const
    {
        return reinterpret_cast<tpacket2_hdr*>(ring + size_t(index) * kRingFrameSize);
    }

    // Takes the next frame from the ring if one is there: false when the ring is empty.
    // *received is the frame's full length; a frame the kernel marks as ours or another host's
    // is skipped.
    bool TakeFromRing(BYTE* frame, DWORD capacity, DWORD* received)
    {
        for (;;) {
            tpacket2_hdr* header = Slot(next);
            if (!(__atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER))
                return false;
            const auto* from = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<const BYTE*>(header) +
                                                                    TPACKET_ALIGN(sizeof(tpacket2_hdr)));
            const uint32_t offset = header->tp_mac, stored = header->tp_snaplen, length = header->tp_len;
            // The kernel writes these, but the slot is memory we share: never copy beyond it. A
            // frame longer than the caller's buffer is answered with its length (seen as oversized);
            // one the slot cut short that the buffer would have held cannot be handed on whole.
            const bool usable = offset <= kRingFrameSize && stored <= kRingFrameSize - offset &&
                                (stored >= length || length > capacity);
            const bool skip = from->sll_pkttype == PACKET_OUTGOING || from->sll_pkttype == PACKET_OTHERHOST;
            if (usable && !skip)
                std::memcpy(frame, reinterpret_cast<const BYTE*>(header) + offset, std::min<uint32_t>(stored, capacity));
            __atomic_store_n(&header->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
            next = (next + 1) % kRingFrameCount;
            if (usable && !skip) {
                *received = length;
                return true;
            }
        }
    }
};

void Signal(int efd)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(efd, &one, sizeof one);
}

DWORD ErrnoToError(int e)
{
    switch (e) {
    case ENETDOWN:
    case ENETUNREACH:
        return EthError::NetworkUnreachable;
    case ENODEV:
    case ENXIO:
        return EthError::DevNotExist;
    case EBADF:
        return EthError::InvalidHandle;
    case EMSGSIZE:
    case EFAULT:
        return EthError::InvalidUserBuffer;
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
        return EthError::NotEnoughMemory;
    case EPERM:
    case EACCES:
        return EthError::AccessDenied;
    default:
        return EthError::GenFailure;
    }
}

class CLinuxEthernetDriver final : public CEthernetDriverBase {
public:
    CLinuxEthernetDriver()
        : m_cancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
    {
    }
    ~CLinuxEthernetDriver() override
    {
        Close();
        if (m_cancelFd >= 0)
            close(m_cancelFd);
        if (m_timerFd >= 0)
            close(m_timerFd);
    }

    DWORD Open() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DropSocket();
        if (m_cancelFd < 0 || m_timerFd < 0)
            return EthError::GenFailure;
        // Protocol 0 receives nothing until bind names the EtherType and the interface, so no
        // frame of another interface slips in between.
        auto sock = std::make_shared<CRawSocket>();
        sock->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (sock->fd < 0) {
            const int e = errno;
            if (e == EPERM || e == EACCES) {
                std::fprintf(stderr, "ZVoEthAPI: raw Ethernet needs CAP_NET_RAW (run as root): %s\n",
                             std::strerror(e));
                return EthError::AccessDenied;
            }
            std::fprintf(stderr, "ZVoEthAPI: cannot open a raw Ethernet socket: %s\n", std::strerror(e));
            return EthError::GenFailure;
        }
        // The copies of our own frames would wake the reading thread once per frame sent, only to
        // be skipped below; a kernel without the option still skips them there.
        const int one = 1;
        setsockopt(sock->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        sock->SetUpRing();
        sock->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (sock->wakeFd < 0 || !SetUpWait(*sock))
            return EthError::GenFailure;
        m_socket = std::move(sock);
        return EthError::Success;
    }

    void Close() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DropSocket();
    }

    DWORD Read(BYTE* frame, DWORD capacity, DWORD* received) override
    {
        return ReadWithin(frame, capacity, received, kEthWaitForever);
    }

    DWORD ReadWithin(BYTE* frame, DWORD capacity, DWORD* received, DWORD timeoutMs) override
    {
        *received = 0;
        Clock::time_point deadline{};
        // A read with a limit after one without (the first frame of a held acknowledgement, as
        // after every note played alone) waits with epoll_wait's own limit: the kernel starts a
        // timer only if the wait sleeps, within the same call, where setting the timer descriptor
        // would be a system call of its own after the frame was handed on and before the program
        // it went to could run on this CPU. Reads with limits one after another (a burst) share
        // the timer descriptor, set once and kept across them.
        bool ownLimit = false;
        const bool limited = timeoutMs != kEthWaitForever && timeoutMs != 0;
        if (limited) {
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            const bool timerCovers = m_timerArmed && m_timerDeadline <= deadline + kTimerSlack;
            ownLimit = !timerCovers && !m_lastReadLimited;
            if (!ownLimit && !ArmTimer(deadline))
                return EthError::GenFailure;
        }
        m_lastReadLimited = limited;
        for (bool first = true;; first = false) {
            std::shared_ptr<CRawSocket> sock = CurrentSocket();
            if (!sock)
                return EthError::InvalidHandle;
            // Frames already in the ring need no wait; the cancel is looked at first, as the
            // wait would.
            if (sock->ring && !CancelPending() && sock->TakeFromRing(frame, capacity, received))
                return EthError::Success;
            // Otherwise the limit is the timer descriptor's, so a wait in a burst starts no kernel
            // timer: the receive thread waits with a limit after nearly every frame while it holds
            // acknowledgements, and arming and cancelling a timer per wait costs more than the
            // wait. The descriptors are watched through an epoll set made with the socket: a wait on
            // it links the thread to one queue where poll would link and unlink it to all four.
            int waitMs = timeoutMs == 0 ? 0 : -1;
            if (ownLimit) {
                waitMs = first ? int(std::min<DWORD>(timeoutMs, DWORD(INT_MAX))) : RemainingMs(deadline);
                if (waitMs == 0 && !first)
                    return EthError::Timeout;
            }
            short fds[kWaitCount] = {};
            epoll_event events[kWaitCount];
            const int ready = epoll_wait(sock->waitFd, events, kWaitCount, waitMs);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return ErrnoToError(errno);
            }
            if (ready == 0)
                return EthError::Timeout; // the wait lasted its limit, which was what was left
            int seen = 0;
            for (int i = 0; i < ready; ++i) {
                const uint32_t index = events[i].data.u32;
                if (index >= kWaitCount || (index == kWaitTimer && timeoutMs == 0))
                    continue; // a read without a wait does not look at the timer
                fds[index] = short(events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP));
                ++seen;
            }
            if (seen == 0)
                return EthError::Timeout;
            if (fds[kWaitCancel])
                return EthError::OperationAborted;
            if (fds[kWaitClosed])
                continue; // closed under us: read from the reopened socket, if any
            // A frame in the ring that came with the timer goes first: reading and setting the
            // timer again stays off its path (the timer stays readable, so the next wait looks at
            // it at once).
            const bool timerFired = fds[kWaitTimer] != 0;
            if (sock->ring && (fds[kWaitSocket] & EPOLLIN) && !CancelPending() &&
                sock->TakeFromRing(frame, capacity, received))
                return EthError::Success;
            if (timerFired && TimerExpired(timeoutMs, deadline))
                return EthError::Timeout;
            if (sock->ring && (fds[kWaitSocket] & (EPOLLERR | EPOLLHUP)) && !(fds[kWaitSocket] & EPOLLIN)) {
                // A failed device (its interface down or gone) tells so through the socket's
                // error, which a read answers; the ring's frames stay where they are.
                const ssize_t r = recv(sock->fd, frame, 0, MSG_DONTWAIT);
                if (r < 0 && errno != EAGAIN && errno != EINTR)
                    return ErrnoToError(errno);
            }
            if (!fds[kWaitSocket] || sock->ring)
                continue;
            sockaddr_ll from;
            socklen_t fromLen = sizeof from;
            std::memset(&from, 0, sizeof from);
            // MSG_TRUNC answers the full length, so an oversized frame is seen as such.
            const ssize_t r = recvfrom(sock->fd, frame, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return ErrnoToError(errno);
            }
            if (from.sll_pkttype == PACKET_OUTGOING || from.sll_pkttype == PACKET_OTHERHOST)
                continue;
            *received = DWORD(r);
            return EthError::Success;
        }
    }

    void CancelRead() override
    {
        m_cancelled.store(true, std::memory_order_release);
        Signal(m_cancelFd);
    }

    void ResetCancel() override
    {
        m_cancelled.store(false, std::memory_order_release);
        uint64_t value;
        while (read(m_cancelFd, &value, sizeof value) == sizeof value) {
        }
    }

    DWORD Write(const BYTE* frame, DWORD size) override
    {
        std::shared_ptr<CRawSocket> sock;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_socket || !m_bound)
                return EthError::InvalidHandle;
            sock = m_socket;
        }
        // Bound socket: the kernel takes interface and protocol from the binding, the frame as is.
        if (send(sock->fd, frame, size, MSG_DONTWAIT) == ssize_t(size))
            return EthError::Success;
        return ErrnoToError(errno);
    }

protected:
    DWORD DoInit() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_socket ? EthError::Success : EthError::InvalidHandle;
    }

    DWORD DoBind(const std::u16string& wideName) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_socket)
            return EthError::InvalidHandle;
        std::string name;
        if (!EthUtf16ToUtf8(wideName, &name) || name.empty() || name.size() >= IFNAMSIZ)
            return EthError::FileNotFound;
        const unsigned index = if_nametoindex(name.c_str());
        if (index == 0 || !IsEthernetAdapter(m_socket->fd, name))
            return EthError::FileNotFound;
        sockaddr_ll sll;
        std::memset(&sll, 0, sizeof sll);
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kZelvorEtherType);
        sll.sll_ifindex = int(index);
        if (bind(m_socket->fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
            return errno == ENODEV ? EthError::FileNotFound : ErrnoToError(errno);
        m_name = name;
        m_bound = true;
        return EthError::Success;
    }

    DWORD DoQueryAddress(BYTE mac[kEthMacSize]) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_socket || !m_bound)
            return EthError::InvalidHandle;
        ifreq ifr;
        if (!IoctlByName(m_socket->fd, SIOCGIFHWADDR, m_name, &ifr))
            return ErrnoToError(errno);
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, kEthMacSize);
        return EthError::Success;
    }

    DWORD DoDescribeBinding(DWORD index, std::u16string* name, std::u16string* description) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_socket)
                return EthError::InvalidHandle;
        }
        // The list is taken once per walk, so the indices of one walk belong together.
        if (index == 0 || m_adapters.empty()) {
            if (!ListEthernetAdapters(&m_adapters))
                return EthError::GenFailure;
        }
        if (index >= m_adapters.size())
            return EthError::NoMoreItems;
        if (!EthUtf8ToUtf16(m_adapters[index].name, name) ||
            !EthUtf8ToUtf16(m_adapters[index].description, description))
            return EthError::GenFailure;
        return EthError::Success;
    }

private:
    using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, the timer's clock
    static constexpr std::chrono::milliseconds kTimerSlack{1};

    bool CancelPending() const { return m_cancelled.load(std::memory_order_acquire); }

    // What a wait reports, by index.
    static constexpr uint32_t kWaitSocket = 0, kWaitClosed = 1, kWaitCancel = 2, kWaitTimer = 3, kWaitCount = 4;

    bool SetUpWait(CRawSocket& sock) const
    {
        sock.waitFd = epoll_create1(EPOLL_CLOEXEC);
        if (sock.waitFd < 0)
            return false;
        const int watched[kWaitCount] = {sock.fd, sock.wakeFd, m_cancelFd, m_timerFd};
        for (uint32_t i = 0; i < kWaitCount; ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = i;
            if (epoll_ctl(sock.waitFd, EPOLL_CTL_ADD, watched[i], &event) != 0)
                return false;
        }
        return true;
    }

    // The timer is left running across reads, also across those without a time limit: one that
    // fires for nobody costs a single wake instead of a stop and a start for every batch of
    // frames. It is set again only when a read needs it more than kTimerSlack earlier: while
    // acknowledgements are held, the reads ask for moments spread over a millisecond (their
    // limits are whole milliseconds from varying starts), and setting it for each earlier one
    // would cost a system call after nearly every frame. A read so ends up to kTimerSlack late.
    bool ArmTimer(Clock::time_point deadline)
    {
        if (m_timerArmed && m_timerDeadline <= deadline + kTimerSlack)
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        itimerspec when{};
        when.it_value.tv_sec = time_t(ns / 1000000000);
        when.it_value.tv_nsec = long(ns % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1; // zero would stop the timer
        if (timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &when, nullptr) != 0)
            return false;
        m_timerArmed = true;
        m_timerDeadline = deadline;
        return true;
    }

    // The timer has fired: whether this read's own deadline has passed. When it was set for an
    // earlier read's, it is set again for this one's.
    bool TimerExpired(DWORD timeoutMs, Clock::time_point deadline)
    {
        m_timerArmed = false;
        // Setting the timer again also clears its expiry: it needs no read first.
        if (timeoutMs != kEthWaitForever && Clock::now() < deadline && ArmTimer(deadline))
            return false;
        uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = read(m_timerFd, &expirations, sizeof expirations);
        return timeoutMs != kEthWaitForever && Clock::now() >= deadline;
    }

    // Whole milliseconds left until the deadline, rounded up (a wait never ends early); 0 once
    // it has passed.
    static int RemainingMs(Clock::time_point deadline)
    {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return int(std::min<int64_t>(ms, INT_MAX));
    }

    std::shared_ptr<CRawSocket> CurrentSocket()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_socket;
    }

    void DropSocket()
    {
        if (m_socket) {
            Signal(m_socket->wakeFd);
            m_socket.reset();
        }
        m_bound = false;
    }

    std::mutex m_mutex;
    std::shared_ptr<CRawSocket> m_socket;
    const int m_cancelFd;
    // The time limit of reads; used by the reading thread only.
    const int m_timerFd;
    bool m_timerArmed = false;
    Clock::time_point m_timerDeadline{};
    bool m_lastReadLimited = false; // the last read had a time limit
    std::atomic<bool> m_cancelled{false};
    bool m_bound = false;
    std::string m_name;
    std::vector<CEthAdapterInfo> m_adapters;
};

} // namespace

std::unique_ptr<IEthernetDriver> CreateEthernetDriver()
{
    return std::make_unique<CLinuxEthernetDriver>();
}

} // namespace ZPlatform
