/*
 * Serves image data to restore clients of the simulated NAS. An accepted opening turns its
 * connection into a loop that answers reads by offset and length, while a separate action lists an
 * image's used ranges. The handlers registered on the SimNas share ownership of the service, so it
 * lives as long as they do. Connections run on their own threads: images, faults and counters are
 * used under m_mutex, but sleeping, file reads and sends happen outside it, on copies. The
 * counters span all connections, so a fault tied to an answer number counts across streams.
 */
#include "testbed/nas/image-service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testbed {

NasImage NasImage::File(std::string path) {
    NasImage image;
    image.file = std::move(path);
    return image;
}

NasImage NasImage::Computed(uint64_t size, std::vector<ImageRange> used) {
    NasImage image;
    image.size = size;
    image.used = std::move(used);
    return image;
}

// Depends on the offset alone, so a byte is the same however a client splits its reads. The
// product wraps modulo 2^64: offset 4096 gives the top byte 0x77, and XOR with 4096 >> 12 = 1
// makes 0x76.
uint8_t computedImageByte(uint64_t offset) {
    uint64_t x = offset * 0x9E3779B97F4A7C15ull;
    return uint8_t((x >> 56) ^ (offset >> 12));
}

// A file is measured at each call; one that cannot be opened counts as 0 bytes, just like an empty
// one.
uint64_t NasImage::byteSize() const {
    if (file.empty()) return size;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return end < 0 ? 0 : uint64_t(end);
}

// out needs room for length bytes, and on true all of them are set: 4 bytes at offset 8 of a
// 10-byte file give 2 file bytes and 2 zeros. On false, out may be partly written.
bool NasImage::read(uint64_t offset, uint64_t length, char* out) const {
    if (!file.empty()) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        uint64_t done = 0;
        while (done < length) {
            const ssize_t n = pread(fd, out + done, length - done, off_t(offset + done));
            if (n < 0) {
                close(fd);
                return false;
            }
            // pread may return less than asked, so the loop goes on, but 0 means end of file and
            // would repeat forever.
            if (n == 0) break;
            done += uint64_t(n);
        }
        close(fd);
        // Only what lies past the end is zeros: the rest was just read.
        if (done < length) std::memset(out + done, 0, length - done);
        return true;
    }
    if (length > 0) std::memset(out, 0, length);
    for (const ImageRange& r : used) {
        // The overlap of request and range: offset 100, length 50 against a range at 120 of length
        // 100 gives 120 to 150, written to out[20] through out[49]. Without an overlap the loop
        // does not run.
        const uint64_t from = std::max(offset, r.offset);
        const uint64_t to = std::min(offset + length, r.offset + r.length);
        for (uint64_t o = from; o < to; ++o)
            out[o - offset] = char(computedImageByte(o));
    }
    return true;
}

std::shared_ptr<ImageService> ImageService::install(SimNas& nas, std::map<std::string, NasImage> images,
                                                    ImageFaults faults) {
    auto service = std::make_shared<ImageService>();
    service->m_images = std::move(images);
    service->m_faults = std::move(faults);
    // Must be fetched before on() replaces the entry; afterwards it would be the opening itself,
    // and other subactions would recurse into serveOpening without end.
    service->m_other_subactions = nas.standing("image_restore");
    NasBehaviour opening;
    opening.silent = true;  // the session answers itself
    opening.session = [service](NasSession& s) { return service->serveOpening(s); };
    nas.on("image_restore", opening);
    nas.on("get_device_used_bitmap", NasBehaviour::Fn([service](const PObject& r) { return service->usedBitmap(r); }));
    return service;
}

// nas is touched only by the final install, so a failure sets error, returns null and leaves nas
// as it was.
std::shared_ptr<ImageService> ImageService::installFromConfig(SimNas& nas, const PObject& config, std::string& error) {
    if (!config.isMap() || !config["images"].isMap()) {
        error = "the image service needs an \"images\" map";
        return nullptr;
    }
    std::map<std::string, NasImage> images;
    for (const auto& [name, value] : config["images"].asMap()) {
        const PObject& spec = value;
        if (spec["file"].isString()) {
            images[name] = NasImage::File(spec["file"].asString());
            // These ranges change what usedBitmap reports; read still returns the file's own bytes
            // outside them.
            for (const PObject& r : spec["used"].asArray())
                images[name].used.push_back({r["offset"].asUInt64(), r["length"].asUInt64()});
        } else if (spec.hasMember("size")) {
            std::vector<ImageRange> used;
            for (const PObject& r : spec["used"].asArray())
                used.push_back({r["offset"].asUInt64(), r["length"].asUInt64()});
            images[name] = NasImage::Computed(spec["size"].asUInt64(), std::move(used));
        } else {
            error = "image '" + name + "' names neither a file nor a size";
            return nullptr;
        }
    }
    ImageFaults faults;
    const PObject& f = config["faults"];
    // The fallbacks matter where 0 has a meaning: drop_after_answers 0 drops the very first read,
    // -1 none.
    auto intOr = [&f](const char* key, int fallback) { return f.hasMember(key) ? f[key].asInt32() : fallback; };
    faults.drop_after_answers = intOr("drop_after_answers", -1);
    faults.drop_reading = intOr("drop_reading", 1);
    faults.delay_ms = intOr("delay_ms", 0);
    faults.refuse_code = f["refuse_code"].asInt64();
    faults.refuse_times = intOr("refuse_times", -1);
    faults.refuse_after_openings = intOr("refuse_after_openings", 0);
    faults.status3_from = intOr("status3_from", -1);
    faults.short_answer_at = intOr("short_answer_at", -1);
    faults.missing_buffer_at = intOr("missing_buffer_at", -1);
    faults.read_refuse_code = f["read_refuse_code"].asInt64();
    faults.username = f["username"].asString();
    faults.password = f["password"].asString();
    return install(nas, std::move(images), std::move(faults));
}

// Arms the drop again but keeps m_send_answers running, so answer numbers still count from the
// service's start. With 5 answers already given, drop_after_answers = 3 strikes at once.
void ImageService::setFaults(const ImageFaults& faults) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
    m_dropped = false;
    m_unanswered = 0;
}

// A read counts once it gets its number, so refused reads are included and dropped ones are not.
int ImageService::sendAnswers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_send_answers;
}

uint64_t ImageService::bytesServed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes_served;
}

int ImageService::openings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openings;
}

int ImageService::streamsOpened() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams;
}

static PObject errorAnswer(int64_t code, const std::string& reason) {
    PObject answer;
    answer["error"]["code"] = code;
    answer["error"]["reason"] = reason;
    return answer;
}

// The result tells SimNas whether to keep the connection. A refused opening returns true, so the
// client can try again on the same connection.
bool ImageService::serveOpening(NasSession& session) {
    const PObject& request = session.request();
    if (request["subaction"].asString() != "read_image_requests") {
        NasBehaviour other;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            other = m_other_subactions;
        }
        return session.nas().serveWith(session, other, request);
    }
    PObject answer(PObject::map_type{});
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_openings;
        // A positive refuse_times counts down to 0, which ends the refusals; -1 never gets there.
        // With refuse_after_openings 1 and refuse_times 2, one stream opens, the next two openings
        // are refused, and later ones go on to the checks below.
        if (m_faults.refuse_code != 0 && m_faults.refuse_times != 0 && m_streams >= m_faults.refuse_after_openings) {
            if (m_faults.refuse_times > 0) --m_faults.refuse_times;
            answer = errorAnswer(m_faults.refuse_code, "image restore refused");
        } else if (!m_faults.username.empty() && (request["username"].asString() != m_faults.username ||
                                                  request["password"].asString() != m_faults.password)) {
            answer = errorAnswer(0x3002, "authentication failed");
        } else if (request["running_task_id"].asUInt64() == 0) {
            answer = errorAnswer(0x3003, "no running task");
        }
    }
    if (session.send(answer) != 0) return false;
    if (answer.hasMember("error")) return true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_streams;
    }
    return serveStream(session);
}

// Each way out returns false, so a connection that became a stream never goes back to ordinary
// actions.
bool ImageService::serveStream(NasSession& session) {
    for (;;) {
        PObject message;
        if (session.recv(message) != 0) return false;
        const PObject& m = message;
        if (m.hasMember("progress")) continue;  // never answered
        if (m.hasMember("close")) {
            PObject answer;
            answer["closed"] = 1;
            session.send(answer);
            return false;
        }
        // Takes no answer number. The + 1 looks at the number the next read would get: with
        // status3_from 3, the status shows here once two reads are numbered.
        if (m.hasMember("alive")) {
            PObject answer(PObject::map_type{});
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_faults.status3_from > 0 && m_send_answers + 1 >= m_faults.status3_from)
                    answer["running_task_status"] = 3;
            }
            if (session.send(answer) != 0) return false;
            continue;
        }
        if (m["type"].asString() != "send") {
            if (session.send(errorAnswer(0x3004, "unknown stream message")) != 0) return false;
            continue;
        }
        int number = 0;
        ImageFaults faults;
        NasImage image;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            faults = m_faults;
            // With drop_after_answers 3 and drop_reading 2, the fourth read is swallowed and the
            // fifth closes the connection. m_dropped then lets reconnected clients be served until
            // setFaults.
            if (faults.drop_after_answers >= 0 && !m_dropped && m_send_answers >= faults.drop_after_answers) {
                if (++m_unanswered < faults.drop_reading) continue;  // read, left unanswered
                m_dropped = true;
                return false;  // the connection closes with the read unanswered
            }
            // Numbered under the same lock as the drop check, so two streams cannot share a
            // number.
            number = ++m_send_answers;
            auto it = m_images.find(m["image_name"].asString());
            known = it != m_images.end();
            if (known) image = it->second;
        }
        if (faults.delay_ms > 0 && !session.sleepFor(std::chrono::milliseconds(faults.delay_ms))) return false;
        PObject answer(PObject::map_type{});
        const uint64_t offset = m["offset"].asUInt64();
        uint64_t length = m["length"].asUInt64();
        if (faults.read_refuse_code != 0) {
            answer = errorAnswer(faults.read_refuse_code, "read refused");
        } else if (!known) {
            answer = errorAnswer(0x3005, "no such image");
        } else if (number != faults.missing_buffer_at) {
            // A zero length is left alone, as the decrement would wrap it to the largest 64-bit
            // value.
            if (number == faults.short_answer_at && length > 0) --length;
            // The cast to uint32_t below would turn 0x100000000 into 0, so larger lengths are
            // refused before allocating.
            if (length > 0xFFFFFFFFull) {
                answer = errorAnswer(0x3006, "length too large");
            } else {
                // Read straight into the answer: a 2 MiB answer is not copied once more.
                PObject::buffer_type& buffer = answer["buffer"].asBuffer();
                if (buffer.realloc_data(length) != 0 || !image.read(offset, length, buffer.data())) {
                    answer = errorAnswer(0x3007, "read failed");
                } else {
                    buffer.set_length(uint32_t(length));
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_bytes_served += length;
                }
            }
        }
        // Added to error answers as well, since it follows the answer's number and not its
        // outcome.
        if (faults.status3_from > 0 && number >= faults.status3_from) answer["running_task_status"] = 3;
        if (session.send(answer) != 0) return false;
    }
}

PObject ImageService::usedBitmap(const PObject& request) {
    NasImage image;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_images.find(request["image_name"].asString());
        if (it == m_images.end()) return errorAnswer(0x3005, "no such image");
        image = it->second;
    }
    PObject answer;
    PObject::array_type& list = answer["used_bitmap_interval_list"].asArray();
    // A computed image without ranges yields an empty list, whereas a file without them is
    // reported as one range from 0 to its current size.
    if (image.file.empty() || !image.used.empty()) {
        for (const ImageRange& r : image.used) {
            PObject entry;
            entry["offset"] = r.offset;
            entry["length"] = r.length;
            list.push_back(entry);
        }
    } else {
        PObject entry;
        entry["offset"] = uint64_t(0);
        entry["length"] = image.byteSize();
        list.push_back(entry);
    }
    return answer;
}

}  // namespace testbed
