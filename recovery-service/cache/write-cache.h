// WriteCache: written ranges in ascending order, never overlapping; a later
// write overwrites what earlier ones left in its range. Not synchronised.
#pragma once

#include <cstdint>
#include <list>

#include "recovery-service/cache/interval.h"

class WriteCache {
public:
    using const_iterator = std::list<Interval>::const_iterator;

    // Keeps a copy of w's bytes. 0, or -1 when w has no buffer.
    int write(const Interval& w);
    // Fills the bytes of r that cached intervals cover; the others keep their
    // value. 0, or -1 when r has no buffer.
    int read(Interval& r) const;

    int size() const { return static_cast<int>(m_list.size()); }
    // Same count and equal intervals in order.
    bool operator==(const WriteCache& other) const { return m_list == other.m_list; }
    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }
    void clear() { m_list.clear(); }
    void dump() const;

    // The first range runs into the head of the second.
    static bool leftOverlap(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2) {
        return e1 < e2 && s1 < s2 && s2 < e1;
    }
    // The first range starts inside the second and runs past it.
    static bool rightOverlap(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2) {
        return s1 < e2 && s2 < s1 && e2 < e1;
    }
    // The first range lies inside the second.
    static bool isPartOf(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2) { return e2 >= e1 && s1 >= s2; }
    // The first range contains the second.
    static bool isCladdingIn(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2) { return e1 >= e2 && s2 >= s1; }

private:
    std::list<Interval> m_list;
};
