// The simulated NAS's image restore: "image_restore" with "subaction"
// "read_image_requests" turns the connection into the data stream ("send",
// "alive", "progress", "close"), and "get_device_used_bitmap" lists the used
// ranges of an image. Images come from a file, or are computed from the
// offset (so a test can serve a huge image without storing it). Faults are
// switched on by configuration; every message is recorded by the simulator.
//
//   auto images = testbed::ImageService::install(nas, {{"img", NasImage::Computed(1 << 30, {{0, 1 << 20}})}});
//   images->setFaults({.drop_after_answers = 3});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/protocol/pobject.h"
#include "testbed/nas/sim-nas.h"

namespace testbed {

struct ImageRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct NasImage {
    std::string file;              // read from this file; empty: computed
    uint64_t size = 0;             // computed images: their size
    std::vector<ImageRange> used;  // the ranges that hold data (zeros elsewhere); a file without them is all used

    static NasImage File(std::string path);
    static NasImage Computed(uint64_t size, std::vector<ImageRange> used);
    // The bytes [offset, offset + length) into out; false when the file cannot be read.
    bool read(uint64_t offset, uint64_t length, char* out) const;
    uint64_t byteSize() const;
};

// The byte a computed image holds at `offset` inside a used range.
uint8_t computedImageByte(uint64_t offset);

struct ImageFaults {
    int drop_after_answers = -1;  // after this many "send" answers, the next "send" closes the connection (once)
    int drop_reading = 1;         // ... once this many "send" reads were taken unanswered (a client's reads in flight)
    int delay_ms = 0;             // before each "send" answer
    int64_t refuse_code = 0;      // the opening is refused with this "error" code ...
    int refuse_times = -1;        // ... this many times (-1: always)
    int refuse_after_openings = 0;  // ... once this many openings were accepted
    int status3_from = -1;          // from this "send" answer on (1-based), "running_task_status" 3
    int short_answer_at = -1;       // this "send" answer (1-based) carries one byte less than asked
    int missing_buffer_at = -1;     // this "send" answer (1-based) has no "buffer"
    int64_t read_refuse_code = 0;   // every "send" is refused with this "error" code
    std::string username;           // when set, the opening's account must match
    std::string password;
};

class ImageService {
public:
    // Serves "image_restore" and "get_device_used_bitmap" on `nas` from now
    // on; other "image_restore" subactions keep the behaviour installed before.
    static std::shared_ptr<ImageService> install(SimNas& nas, std::map<std::string, NasImage> images,
                                                 ImageFaults faults = {});
    // {"images": {name: {"file": path, "used": [...]} | {"size": n, "used": [{"offset", "length"}]}},
    //  "faults": {"drop_after_answers", "drop_reading", "delay_ms", "refuse_code", "refuse_times",
    //             "status3_from", "short_answer_at", "missing_buffer_at", "read_refuse_code",
    //             "username", "password"}}
    static std::shared_ptr<ImageService> installFromConfig(SimNas& nas, const PObject& config, std::string& error);

    void setFaults(const ImageFaults& faults);
    int sendAnswers() const;
    // Bytes of image data answered to "send" reads so far.
    uint64_t bytesServed() const;
    int openings() const;
    int streamsOpened() const;

private:
    bool serveOpening(NasSession& session);
    bool serveStream(NasSession& session);
    PObject usedBitmap(const PObject& request);

    mutable std::mutex m_mutex;
    NasBehaviour m_other_subactions;
    std::map<std::string, NasImage> m_images;
    ImageFaults m_faults;
    int m_send_answers = 0;
    uint64_t m_bytes_served = 0;
    int m_openings = 0;
    int m_streams = 0;
    bool m_dropped = false;
    int m_unanswered = 0;  // "send" reads taken without an answer before the drop
};

}  // namespace testbed
