// FlagAborter: the abort test of server discovery over a flag someone else owns.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/connection/std/auto-connect.h"

class FlagAborter : public Aborter {
public:
    explicit FlagAborter(const int32_t* flag) : m_flag(flag) {}
    bool ShouldAbort() override {
        return m_flag != nullptr && std::atomic_ref<const int32_t>(*m_flag).load(std::memory_order_relaxed) != 0;
    }

private:
    const int32_t* m_flag;
};
