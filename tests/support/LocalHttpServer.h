#pragma once
// A small HTTP/1.1 server on loopback for tests of HTTP clients: one thread accepts, one thread
// per connection answers with what the test's handler returns. A reply can announce more bytes
// than it sends (a download cut off) or send its body slowly (a download still running while the
// test cancels it). Each connection is closed after its reply.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZTest {

class LocalHttpServer {
public:
    struct Request {
        std::string method;
        std::string path; // with its query
        std::string body;
        // The body's form fields, decoded ("a=1&b=x+y").
        std::map<std::string, std::string> Form() const;
    };
    struct Reply {
        int status = 200;
        std::string body;
        // Announced length when larger than the body: the connection closes after the body.
        size_t announcedLength = 0;
        // Sent in chunks of this size with a pause between them (0: all at once).
        size_t chunkBytes = 0;
        int chunkPauseMs = 0;
    };
    using Handler = std::function<Reply(const Request&)>;

    LocalHttpServer() = default;
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Listens on 127.0.0.1 on a free port.
    bool Start(Handler handler);
    void Stop();
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const;
    std::vector<Request> Requests() const;

private:
    void AcceptLoop();
    void Serve(int fd);

    Handler m_handler;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<Request> m_requests;
};

} // namespace ZTest
