#pragma once
// The server's record of which engine notifications the application subscribed to. Changed
// only with the engine core lock held; emptied whenever the link comes up or goes down.
#include <cstdint>

namespace ZRS {

class CVESKLinkServer;

class CNotificationHandlerManager {
public:
    explicit CNotificationHandlerManager(CVESKLinkServer& server) : m_server(server) {}

    uint32_t GetSubscriptions() const { return m_subscriptions; }
    void Subscribe(uint32_t bits) { m_subscriptions |= bits; }
    void Unsubscribe(uint32_t bits) { m_subscriptions &= ~bits; }
    void ClearSubscriptions() { m_subscriptions = 0; }
    CVESKLinkServer& GetServer() const { return m_server; }

private:
    CVESKLinkServer& m_server;
    uint32_t m_subscriptions = 0;
};

} // namespace ZRS
