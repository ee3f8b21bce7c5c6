// Content handlers and their per-session content caches. A handler sees decrypted application
// data of one content type, one delivery per socket read, where it was decrypted: either over the
// received records themselves or behind what an earlier delivery left in the cache. A
// pass-through handler (cache size 0) takes every delivery whole; one with a cache consumes whole
// messages of its own protocol and the bytes it leaves (up to the cache's size) come again at the
// front of the next delivery.
// Thread-safety: the registry is guarded by its handler lock, each handler's cache table by its
// cache lock; delivery for one session is serialised by that session's locks, and a cache is used
// only by its session's receive path.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tamberk/ssl_types.h"

namespace tamberk {

class TwSslSession;

// Per (handler, session): the bytes a delivery left, and while there are any, the plaintext
// decrypted behind them until the next delivery. Starts without storage; it grows to what one
// read carries and keeps that size.
class TwSslContentCache {
public:
    explicit TwSslContentCache(std::uint32_t cacheSize);
    bool PassThrough() const { return m_passThrough; }
    std::uint32_t Capacity() const { return m_capacity; }
    std::uint32_t Count() const { return m_count; }
    char* Data() { return m_buffer.data(); }
    // `room` bytes free behind the held ones (and one more for the zero after a delivery); their
    // start.
    char* Room(std::size_t room);
    void Added(std::uint32_t n) { m_count += n; }
    // Keeps `n` bytes from `from` (which may lie in this cache) as the only ones held.
    void Keep(const char* from, std::uint32_t n);

private:
    bool m_passThrough;
    std::uint32_t m_capacity;
    std::uint32_t m_count = 0;
    std::vector<char> m_buffer;
};

// What a handler tells the library: data handed over (returns bytes consumed) and session events.
struct TwSslContentSink {
    std::function<std::uint32_t(TwSslSession& session, std::uint8_t type, char* data, std::uint32_t size)>
        data;
    std::function<void(TwSslMsgType code, TwSslSession* session)> event;
};

enum class DeliverResult {
    kDelivered,  // handed over; what the handler left is held in the cache
    kCacheFull,  // cache mode: the handler left at least the cache's size: a message too large
};

class TwSslContentHandler {
public:
    TwSslContentHandler(std::uint8_t contentType, int cacheSize, TwSslContentSink sink);

    int CacheSize() const { return m_cacheSize; }

    // The session's cache; null when it cannot be made.
    std::shared_ptr<TwSslContentCache> CacheFor(const TwSslSession& session);
    // Hands `size` bytes at `data` to the handler: the cache's own bytes (held and decrypted behind
    // them), or plaintext outside it while the cache holds none. data[size] must be writable: the
    // handler finds a zero byte there.
    DeliverResult Deliver(TwSslSession& session, TwSslContentCache& cache, char* data, std::uint32_t size);
    void SessionEvent(TwSslMsgType code, TwSslSession& session);
    void Broadcast(TwSslMsgType code, TwSslSession* session);
    void RemoveCache(const TwSslSession* session);

private:
    std::uint8_t m_contentType;
    int m_cacheSize;
    TwSslContentSink m_sink;
    std::mutex m_SslContentCacheLock;
    std::map<const TwSslSession*, std::shared_ptr<TwSslContentCache>> m_caches;
};

// Three fixed slots (application data 23, type 24, catch-all 255) and a table for other types.
class TwSslHandlerRegistry {
public:
    // Null when refused: types 20-22, a taken fixed slot, or a type already in the table.
    TwSslContentHandler* Register(std::uint8_t contentType, int cacheSize, TwSslContentSink sink);
    bool Remove(const TwSslContentHandler* handle);
    std::shared_ptr<TwSslContentHandler> Find(std::uint8_t contentType);
    std::shared_ptr<TwSslContentHandler> AppData();
    void Broadcast(TwSslMsgType code, TwSslSession* session);
    // Drops every cache of a session (session end).
    void ForgetSession(const TwSslSession* session);
    void Clear();

private:
    std::vector<std::shared_ptr<TwSslContentHandler>> Snapshot();

    std::mutex m_hSslHandlerLock;
    std::shared_ptr<TwSslContentHandler> m_appData, m_type24, m_catchAll;
    std::map<std::uint8_t, std::shared_ptr<TwSslContentHandler>> m_table;
};

}  // namespace tamberk
