#include "content_handler.h"

#include <cstring>

#include "tls_log.h"

namespace tamberk {

TwSslContentCache::TwSslContentCache(std::uint32_t cacheSize)
    : m_passThrough(cacheSize == 0), m_capacity(cacheSize) {
    if (m_passThrough)
        TLS_LOG(kLogDebug, "[TwSslContentCache] Pass through mode, no aggregation!");
    else
        TLS_LOG(kLogDebug, "[TwSslContentCache] Cache mode, do aggregation!");
}

char* TwSslContentCache::Room(std::size_t room) {
    // Grown, never shrunk: a busy session's cache reaches one read's plaintext once and stays.
    if (m_buffer.size() < m_count + room + 1) m_buffer.resize(m_count + room + 1);
    return m_buffer.data() + m_count;
}

void TwSslContentCache::Keep(const char* from, std::uint32_t n) {
    m_count = 0;
    char* to = Room(n);
    if (n > 0 && from != to) std::memmove(to, from, n);
    m_count = n;
}

TwSslContentHandler::TwSslContentHandler(std::uint8_t contentType, int cacheSize, TwSslContentSink sink)
    : m_contentType(contentType), m_cacheSize(cacheSize < 0 ? 0 : cacheSize), m_sink(std::move(sink)) {}

std::shared_ptr<TwSslContentCache> TwSslContentHandler::CacheFor(const TwSslSession& session) {
    std::lock_guard<std::mutex> lock(m_SslContentCacheLock);
    auto it = m_caches.find(&session);
    if (it != m_caches.end()) return it->second;
    std::shared_ptr<TwSslContentCache> cache;
    try {
        cache = std::make_shared<TwSslContentCache>(static_cast<std::uint32_t>(m_cacheSize));
        m_caches.emplace(&session, cache);
    } catch (...) {
        TLS_LOG(kLogError,
                "[TwSslContentHandler] AllocateBuffer create TwSslContentCache (m_CacheSize=%d) for "
                "hSslSession=0x%p fails",
                m_cacheSize, static_cast<const void*>(&session));
        return nullptr;
    }
    return cache;
}

DeliverResult TwSslContentHandler::Deliver(TwSslSession& session, TwSslContentCache& cache, char* data,
                                           std::uint32_t size) {
    data[size] = 0;
    std::uint32_t consumed = m_sink.data ? m_sink.data(session, m_contentType, data, size) : size;
    if (cache.PassThrough() || consumed >= size) consumed = size;
    // Only what the handler left is copied (the start of a message that goes on in the next
    // read), never what it took.
    cache.Keep(data + consumed, size - consumed);
    // A full cache's worth the handler cannot consume holds the start of a message larger than
    // the cache: no later byte can complete it, so waiting would stall the tunnel.
    if (!cache.PassThrough() && cache.Count() >= cache.Capacity()) return DeliverResult::kCacheFull;
    return DeliverResult::kDelivered;
}

void TwSslContentHandler::SessionEvent(TwSslMsgType code, TwSslSession& session) {
    if (code == TW_MSG_SSL_DISCONNECT) RemoveCache(&session);
    if (m_sink.event) m_sink.event(code, &session);
}

void TwSslContentHandler::Broadcast(TwSslMsgType code, TwSslSession* session) {
    if (m_sink.event) m_sink.event(code, session);
}

void TwSslContentHandler::RemoveCache(const TwSslSession* session) {
    std::lock_guard<std::mutex> lock(m_SslContentCacheLock);
    m_caches.erase(session);
}

TwSslContentHandler* TwSslHandlerRegistry::Register(std::uint8_t contentType, int cacheSize,
                                                    TwSslContentSink sink) {
    if (contentType >= 20 && contentType <= 22) return nullptr;
    std::lock_guard<std::mutex> lock(m_hSslHandlerLock);
    std::shared_ptr<TwSslContentHandler>* slot = nullptr;
    if (contentType == 23)
        slot = &m_appData;
    else if (contentType == 24)
        slot = &m_type24;
    else if (contentType == 255)
        slot = &m_catchAll;
    if (slot ? *slot != nullptr : m_table.count(contentType) != 0) return nullptr;
    auto handler = std::make_shared<TwSslContentHandler>(contentType, cacheSize, std::move(sink));
    if (slot)
        *slot = handler;
    else
        m_table.emplace(contentType, handler);
    return handler.get();
}

bool TwSslHandlerRegistry::Remove(const TwSslContentHandler* handle) {
    if (!handle) return false;
    std::shared_ptr<TwSslContentHandler> removed;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(m_hSslHandlerLock);
    for (auto* slot : {&m_appData, &m_type24, &m_catchAll}) {
        if (slot->get() == handle) {
            removed.swap(*slot);
            return true;
        }
    }
    for (auto it = m_table.begin(); it != m_table.end(); ++it) {
        if (it->second.get() == handle) {
            removed = it->second;
            m_table.erase(it);
            return true;
        }
    }
    return false;
}

std::shared_ptr<TwSslContentHandler> TwSslHandlerRegistry::Find(std::uint8_t contentType) {
    std::lock_guard<std::mutex> lock(m_hSslHandlerLock);
    if (contentType == 23 && m_appData) return m_appData;
    if (contentType == 24 && m_type24) return m_type24;
    auto it = m_table.find(contentType);
    if (it != m_table.end()) return it->second;
    return m_catchAll;
}

std::shared_ptr<TwSslContentHandler> TwSslHandlerRegistry::AppData() {
    std::lock_guard<std::mutex> lock(m_hSslHandlerLock);
    return m_appData;
}

std::vector<std::shared_ptr<TwSslContentHandler>> TwSslHandlerRegistry::Snapshot() {
    std::lock_guard<std::mutex> lock(m_hSslHandlerLock);
    std::vector<std::shared_ptr<TwSslContentHandler>> all;
    for (auto* slot : {&m_appData, &m_type24, &m_catchAll})
        if (*slot) all.push_back(*slot);
    for (auto& [type, handler] : m_table) all.push_back(handler);
    return all;
}

void TwSslHandlerRegistry::Broadcast(TwSslMsgType code, TwSslSession* session) {
    // Handlers run outside the registry lock so that they may register or remove handlers.
    for (auto& handler : Snapshot()) handler->Broadcast(code, session);
}

void TwSslHandlerRegistry::ForgetSession(const TwSslSession* session) {
    for (auto& handler : Snapshot()) handler->RemoveCache(session);
}

void TwSslHandlerRegistry::Clear() {
    std::lock_guard<std::mutex> lock(m_hSslHandlerLock);
    m_appData.reset();
    m_type24.reset();
    m_catchAll.reset();
    m_table.clear();
}

}  // namespace tamberk
