// Volume groups of a logical volume manager: physical volumes pooled into a
// group and cut into logical volumes, with their JSON form.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PvInfo {
    std::string name;
    std::string uuid;
    uint64_t size = 0;
    bool operator==(const PvInfo&) const = default;
};

struct LvInfo {
    std::string name;
    std::string uuid;
    std::string file_system;
    uint64_t size = 0;
    bool operator==(const LvInfo&) const = default;
};

struct VolumeGroup {
    int32_t extent_size = 0;
    int32_t mda_size = 0;
    uint64_t total_size = 0;
    std::string name;
    std::string uuid;
    std::vector<PvInfo> physical_volumes;
    std::vector<LvInfo> logical_volumes;

    Json::Value toJson() const;
    // Fills the record from a fresh start; false when a member cannot be read.
    bool fromJson(const Json::Value& value);
    bool operator==(const VolumeGroup&) const = default;
};

class VolumeGroupListImpl {
public:
    void initialize() {}
    const std::vector<VolumeGroup>& getList() const { return m_groups; }
    bool fromJson(const Json::Value& array);
    Json::Value toJson() const;
    void clear() { m_groups.clear(); }
    void dump() const;

private:
    std::vector<VolumeGroup> m_groups;
};

class VolumeGroupList {
public:
    VolumeGroupList();
    VolumeGroupList(const VolumeGroupList& other);
    VolumeGroupList& operator=(const VolumeGroupList& other);
    ~VolumeGroupList();

    void initialize() { m_impl->initialize(); }
    const std::vector<VolumeGroup>& getList() const { return m_impl->getList(); }
    bool fromJson(const Json::Value& array) { return m_impl->fromJson(array); }
    Json::Value toJson() const { return m_impl->toJson(); }
    void clear() { m_impl->clear(); }
    void dump() const { m_impl->dump(); }

private:
    std::unique_ptr<VolumeGroupListImpl> m_impl;
};

// The name of the first named group that lists the physical volume, or "".
std::string getVGNameByPV(const std::vector<VolumeGroup>& groups, const std::string& pv_name);
