/*
 * Serves HTTP/1.1 on loopback for client tests. Start binds a kernel-chosen port and runs
 * AcceptLoop, which gives each accepted socket its own Serve thread. Serve reads one request,
 * records it under m_mutex, asks the handler for a reply, writes the reply and closes. m_stopping
 * is the one stop signal: the accept and read loops poll with a short timeout so they notice it,
 * and Stop joins the acceptor before the connection threads so that no thread is added while they
 * are joined.
 */
#include "support/LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ZTest {
namespace {

constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr int kPollMs = 50;

// '+' becomes a space and %XX becomes the byte given by two hex digits, so "x+y%21" gives "x y!".
std::string Decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// With MSG_NOSIGNAL, a peer that has closed makes send fail instead of raising SIGPIPE. Partial
// sends loop until every byte has gone.
bool SendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

const char* StatusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

std::map<std::string, std::string> LocalHttpServer::Request::Form() const
{
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The <= test lets the part after the last '&' be read. Empty parts are skipped, a name with
    // no '=' maps to "", and a repeated name keeps its last value.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (!pair.empty())
            fields[Decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : Decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return fields;
}

LocalHttpServer::~LocalHttpServer()
{
    Stop();
}

bool LocalHttpServer::Start(Handler handler)
{
    m_handler = std::move(handler);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    // Port zero in the zeroed address lets the kernel pick a free port, which getsockname then
    // reads back into m_port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(m_listen);
        m_listen = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void LocalHttpServer::Stop()
{
    if (m_listen < 0)
        return;
    m_stopping = true;
    m_acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    for (std::thread& t : connections)
        t.join();
    close(m_listen);
    m_listen = -1;
}

std::string LocalHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<LocalHttpServer::Request> LocalHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void LocalHttpServer::AcceptLoop()
{
    while (!m_stopping) {
        pollfd p{m_listen, POLLIN, 0};
        // The poll timeout bounds how long Stop waits for this loop to see m_stopping.
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.emplace_back([this, fd] { Serve(fd); });
    }
}

void LocalHttpServer::Serve(int fd)
{
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    // The request: headers, then as many body bytes as announced.
    while (!m_stopping && data.size() < kMaxRequestBytes) {
        // Reading ends once the headers, their four-byte terminator and the announced body have
        // all arrived. For example, headers ending at offset 100 with Content-Length 20 need 124
        // bytes.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, size_t(n));
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = data.substr(0, headerEnd);
            for (char& c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = lower.find("content-length:");
            if (at != std::string::npos)
                contentLength = std::stoul(lower.substr(at + 15));
            if (lower.find("expect: 100-continue") != std::string::npos)
                SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        }
    }
    // A connection that closes or is stopped before a full header block arrives gets no reply and
    // is not recorded.
    if (headerEnd == std::string::npos) {
        close(fd);
        return;
    }
    Request request;
    const std::string firstLine = data.substr(0, data.find("\r\n"));
    const size_t sp1 = firstLine.find(' ');
    const size_t sp2 = firstLine.find(' ', sp1 + 1);
    request.method = firstLine.substr(0, sp1);
    request.path = firstLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // substr keeps at most what arrived, so a short body is recorded as it was received.
    request.body = data.substr(headerEnd + 4, contentLength);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The request is recorded before the handler runs, so Requests shows it even while a slow
        // reply is still going out.
        m_requests.push_back(request);
    }
    const Reply reply = m_handler(request);
    // For example, a 10-byte body with announcedLength 100 is sent as Content-Length 100 and then
    // the connection closes. The client sees this as a download cut off.
    const size_t announced = std::max(reply.announcedLength, reply.body.size());
    const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                             "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
    bool ok = SendAll(fd, head.data(), head.size());
    // A chunkBytes of zero sends the body as one chunk. The pause follows every chunk, the last
    // one included.
    const size_t chunk = reply.chunkBytes ? reply.chunkBytes : reply.body.size();
    for (size_t at = 0; ok && at < reply.body.size() && !m_stopping; at += chunk) {
        ok = SendAll(fd, reply.body.data() + at, std::min(chunk, reply.body.size() - at));
        if (reply.chunkPauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.chunkPauseMs));
    }
    // shutdown before close ends both directions, so the client sees the end of the stream at
    // once.
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

} // namespace ZTest
