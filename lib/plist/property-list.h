// Read-only view of a parsed property list (the output of diskutil, hdiutil
// and friends). A lookup on something that is not there gives an empty view,
// so lookups chain without checks and end in 0, false or "".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PropertyList {
public:
    PropertyList();
    PropertyList(std::shared_ptr<const void> root, const void* node);
    ~PropertyList();
    PropertyList(const PropertyList&) = default;
    PropertyList& operator=(const PropertyList&) = default;

    // 0 on success (this view then holds the new tree), -1 when the bytes do not
    // parse; the view is unchanged on failure.
    int load(const std::string& bytes);

    PropertyList operator[](const std::string& key) const;
    PropertyList operator[](const char* key) const { return (*this)[std::string(key)]; }
    PropertyList operator[](uint64_t index) const;
    PropertyList operator[](int index) const {
        return index < 0 ? PropertyList() : (*this)[static_cast<uint64_t>(index)];
    }

    uint64_t getSize() const;
    bool hasKey(const std::string& key) const;
    bool empty() const { return m_node == nullptr; }

    std::string asString() const;
    bool asBool() const;
    uint64_t asUInt64() const;
    int32_t asInt32() const;
    int64_t asInt64() const;

    template <typename T>
    T asType() const;

private:
    const void* m_node = nullptr;
    std::shared_ptr<const void> m_root;
};

template <>
inline bool PropertyList::asType<bool>() const {
    return asBool();
}
template <>
inline std::string PropertyList::asType<std::string>() const {
    return asString();
}
template <>
inline uint64_t PropertyList::asType<uint64_t>() const {
    return asUInt64();
}
