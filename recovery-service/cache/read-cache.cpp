/*
 * Keeps intervals in a list ordered by use, with a map from start offset to list node for lookup.
 * A read hit moves its node to the front; update lets rotate drop nodes from the back and then
 * puts a copy in front. List, map, usage and count must change together, which removeLocked does
 * for a removal. rotate and removeLocked take no lock, so update calls them with the mutex held.
 */
#include "recovery-service/cache/read-cache.h"

#include "core/lib/log/logger.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

ReadCache::ReadCache(uint64_t maxUsage) : m_max_usage(maxUsage) {}

int ReadCache::read(Interval& r) {
    if (!r.hasBuffer()) {
        TARV_LOG(ERROR, kComponent, "Null pointer buffer, stop read from cache");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stat.read_stat.total_count += 1;
    m_stat.read_stat.total_length += r.length();
    // upper_bound finds the first start beyond the request, so the entry before it has the nearest
    // start at or below, and only that one is tried. With [0, 4096) cached, [4000, 4096) hits and
    // [4000, 4097) misses.
    auto at = m_index.upper_bound(r.startOffset());
    if (at == m_index.begin()) {
        return 0;
    }
    --at;
    auto cached = at->second;
    if (cached->endOffset() < r.endOffset()) {
        return 0;
    }
    // Taken before the assignment below moves r's end, so that hit_length counts the bytes asked
    // for and not the bytes returned.
    const uint64_t asked = r.length();
    r = Interval(r.startOffset(), cached->endOffset(), cached->bytes() + (r.startOffset() - cached->startOffset()));
    // splice relinks the node without copying it, so the iterator held in m_index stays valid.
    m_list.splice(m_list.begin(), m_list, cached);
    m_stat.read_stat.hit_count += 1;
    m_stat.read_stat.hit_length += asked;
    return 1;
}

bool ReadCache::find(uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto at = m_index.upper_bound(offset);
    if (at == m_index.begin()) {
        return false;
    }
    --at;
    return at->second->endOffset() >= offset + length;
}

int ReadCache::update(const Interval& i) {
    if (!i.hasBuffer()) {
        TARV_LOG(ERROR, kComponent, "Null pointer buffer, stop read from cache");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t length = i.length();
    m_stat.update_stat.total_count += 1;
    m_stat.update_stat.total_length += length;
    m_stat.update_stat.hit_count += 1;
    m_stat.update_stat.hit_length += length;
    auto same = m_index.find(i.startOffset());
    if (same != m_index.end()) {
        // Equal length also ends here: the cached bytes and their place in the order stay as they
        // are.
        if (same->second->length() >= length) {
            TARV_LOG(WARNING, kComponent, "Incoming interval is smaller than existing interval, no-op");
            return 0;
        }
        removeLocked(same->second);
    }
    // Room is made before the insertion, so the new interval cannot be its own victim. One larger
    // than the whole limit empties the cache and is stored all the same.
    rotate(length);
    m_list.push_front(i);
    m_index[i.startOffset()] = m_list.begin();
    m_stat.usage += static_cast<int64_t>(length);
    ++m_count;
    return 0;
}

void ReadCache::rotate(uint64_t needed) {
    if (m_max_usage == 0) {
        return;
    }
    while (!m_list.empty() && static_cast<uint64_t>(m_stat.usage) + needed > m_max_usage) {
        removeLocked(std::prev(m_list.end()));
    }
}

void ReadCache::removeLocked(std::list<Interval>::iterator it) {
    // The length and the key are read from the node, so the node itself must be erased last.
    m_stat.usage -= static_cast<int64_t>(it->length());
    m_index.erase(it->startOffset());
    m_list.erase(it);
    --m_count;
}

void ReadCache::clear() {
    m_max_usage = 0;
    m_stat = CacheStat();
    m_index.clear();
    m_list.clear();
    m_count = 0;
}

void ReadCache::dump() const {
    TARV_LOG(INFO, kComponent, "Max usage: %llu", static_cast<unsigned long long>(m_max_usage));
    for (const Interval& i : m_list) {
        TARV_LOG(DEBUG, kComponent, "%s", i.str().c_str());
    }
    TARV_LOG(INFO, kComponent, "%s", m_stat.toString().c_str());
}
