// RecoveryContext: the state of the one volume or volume group being
// restored, shared through std::shared_ptr by the restore engine, the
// image-reader pipeline and the prefetcher. Every operation takes the
// context's own mutex; getters hand out copies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <json/json.h>

#include "recovery-service/state/outcome.h"

class RecoveryContext {
public:
    RecoveryContext() = default;
    RecoveryContext(const RecoveryContext&) = delete;
    RecoveryContext& operator=(const RecoveryContext&) = delete;

    static std::shared_ptr<RecoveryContext> create() { return std::make_shared<RecoveryContext>(); }

    std::string getImageName();
    void setImageName(const std::string& name);
    // true with a volume group's JSON, false with a single volume's JSON.
    std::pair<bool, Json::Value> getToBeRestoreVolume();
    void setToBeRestoreVolume(const std::pair<bool, Json::Value>& volume);
    uint64_t getSourceContainerSize();
    void setSourceContainerSize(uint64_t size);
    std::string getTargetContainerIdentifier();
    void setTargetContainerIdentifier(const std::string& identifier);
    std::pair<bool, std::string> getReplacedVolumeInfo();
    void setReplacedVolumeInfo(const std::pair<bool, std::string>& info);
    bool isDisconnected();
    void setDisconnected(bool disconnected);
    // None while running; Error or Cancel once a stage gave up. The daemon's
    // classes decide on this one.
    Outcome outcome();
    void setOutcome(Outcome outcome);
    // The same as its status text: empty while running; "error" or "cancel"
    // once a stage gave up.
    std::string getStatus();
    void setStatus(const std::string& status);
    bool isAPFSOnly();
    void setRestoreImageType(bool apfs_only);

private:
    std::mutex m_mutex;
    std::string m_reserved_text;
    std::string m_image_name;
    std::pair<bool, Json::Value> m_to_be_restored{false, Json::Value()};
    uint64_t m_source_container_size = 0;
    std::string m_target_container_identifier;
    std::pair<bool, std::string> m_replaced_volume{false, std::string()};
    bool m_apfs_only = false;
    bool m_disconnected = false;
    Outcome m_outcome = Outcome::None;
    std::condition_variable m_reserved_cond;
};
