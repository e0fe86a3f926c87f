#include "lib/protocol/pobject.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

// ---------------------------------------------------------------------------
// Shared empty values

const PObject PObject::empty_object;
const PObject::map_type PObject::empty_map;
const PObject::array_type PObject::empty_array;
const PObject::binary_type PObject::empty_binary;
const PObject::binary_ex_type PObject::empty_binary_ex;
const PObject::buffer_type PObject::empty_buffer;

// ---------------------------------------------------------------------------
// File references

void PObject::binary_type::clear() {
    offset = 0;
    length = 0;
    path.clear();
}

void PObject::binary_ex_type::clear() {
    path.clear();
    offset = 0;
    length = 0;
    hash_algo.clear();
    send_hash.clear();
    recv_hash.clear();
}

// ---------------------------------------------------------------------------
// Byte buffer

PObject::buffer_type::buffer_type(const buffer_type& other) {
    if (other.length_ == 0) return;
    data_ = static_cast<char*>(std::malloc(other.length_));
    if (data_ == nullptr) return;  // allocation failed: an empty copy
    std::memcpy(data_, other.data_, other.length_);
    length_ = capacity_ = other.length_;
}

PObject::buffer_type::buffer_type(buffer_type&& other) noexcept
    : length_(other.length_), capacity_(other.capacity_), data_(other.data_) {
    other.length_ = other.capacity_ = 0;
    other.data_ = nullptr;
}

PObject::buffer_type& PObject::buffer_type::operator=(const buffer_type& other) {
    if (this != &other) assign(other.data_, other.length_);
    return *this;
}

PObject::buffer_type& PObject::buffer_type::operator=(buffer_type&& other) noexcept {
    if (this != &other) {
        release();
        std::swap(length_, other.length_);
        std::swap(capacity_, other.capacity_);
        std::swap(data_, other.data_);
    }
    return *this;
}

PObject::buffer_type::~buffer_type() { release(); }

void PObject::buffer_type::release() {
    std::free(data_);
    data_ = nullptr;
    length_ = capacity_ = 0;
}

int PObject::buffer_type::realloc_data(size_t n) {
    if (n > UINT32_MAX) return -1;
    if (n <= capacity_ && n >= capacity_ / 2) return 0;
    if (n == 0) {
        // realloc(p, 0) may free p and return null; release explicitly so no
        // dangling block is kept.
        release();
        return 0;
    }
    char* block = static_cast<char*>(std::realloc(data_, n));
    if (block == nullptr) return -1;
    data_ = block;
    capacity_ = static_cast<uint32_t>(n);
    if (length_ > capacity_) length_ = capacity_;
    return 0;
}

int PObject::buffer_type::assign(const void* bytes, size_t n) {
    if (n > UINT32_MAX) return -1;
    if (n > 0 && bytes == nullptr) return -1;
    // The source may lie inside our own block, which is about to be zeroed
    // or moved: take a copy first.
    std::unique_ptr<char[]> alias;
    const char* src = static_cast<const char*>(bytes);
    if (n > 0 && data_ != nullptr && src >= data_ && src < data_ + capacity_) {
        alias.reset(new (std::nothrow) char[n]);
        if (!alias) return -1;
        std::memcpy(alias.get(), src, n);
        src = alias.get();
    }
    if (capacity_ < n || n < capacity_ / 2) {
        if (n == 0) {
            release();
            return 0;
        }
        char* block = static_cast<char*>(std::realloc(data_, n));
        if (block == nullptr) return -1;
        data_ = block;
        capacity_ = static_cast<uint32_t>(n);
    }
    if (capacity_ > 0) std::memset(data_, 0, capacity_);
    if (n > 0) std::memcpy(data_, src, n);
    length_ = static_cast<uint32_t>(n);
    return 0;
}

int PObject::buffer_type::set_length(uint32_t n) {
    if (n > capacity_) return -1;
    length_ = n;
    return 0;
}

void PObject::buffer_type::clear() {
    if (data_ != nullptr && capacity_ > 0) std::memset(data_, 0, capacity_);
    length_ = 0;
}

bool operator==(const PObject::buffer_type& a, const PObject::buffer_type& b) {
    return a.length_ == b.length_ && (a.length_ == 0 || std::memcmp(a.data_, b.data_, a.length_) == 0);
}

// ---------------------------------------------------------------------------
// Value management

void PObject::release(int32_t type, void* ptr) noexcept {
    switch (type) {
        case kArray: delete static_cast<array_type*>(ptr); break;
        case kMap: delete static_cast<map_type*>(ptr); break;
        case kString: delete static_cast<std::string*>(ptr); break;
        case kBinary: delete static_cast<binary_type*>(ptr); break;
        case kBinaryEx: delete static_cast<binary_ex_type*>(ptr); break;
        case kBuffer: delete static_cast<buffer_type*>(ptr); break;
        default: break;  // null and integer own nothing
    }
}

void* PObject::cloneValue(int32_t type, const PObject& src) {
    switch (type) {
        case kArray: return new array_type(*src.array_);
        case kMap: return new map_type(*src.map_);
        case kString: return new std::string(*src.string_);
        case kBinary: return new binary_type(*src.binary_);
        case kBinaryEx: return new binary_ex_type(*src.binary_ex_);
        case kBuffer: return new buffer_type(*src.buffer_);
        default: return nullptr;
    }
}

void PObject::install(int32_t type, void* ptr) {
    int32_t old_type = type_;
    void* old_ptr = ptr_;
    type_ = type;
    ptr_ = ptr;
    if (old_type != kInteger) release(old_type, old_ptr);
}

void PObject::installInteger(uint64_t value) {
    int32_t old_type = type_;
    void* old_ptr = ptr_;
    type_ = kInteger;
    int_ = value;
    if (old_type != kInteger) release(old_type, old_ptr);
}

void PObject::assignInteger(uint64_t value) { installInteger(value); }

PObject::PObject(const char* text) : type_(kString), string_(new std::string(text ? text : "")) {}
PObject::PObject(const std::string& text) : type_(kString), string_(new std::string(text)) {}
PObject::PObject(std::string&& text) : type_(kString), string_(new std::string(std::move(text))) {}
PObject::PObject(std::string_view text) : type_(kString), string_(new std::string(text)) {}
PObject::PObject(const buffer_type& buffer) : type_(kBuffer), buffer_(new buffer_type(buffer)) {}
PObject::PObject(const array_type& array) : type_(kArray), array_(new array_type(array)) {}
PObject::PObject(array_type&& array) : type_(kArray), array_(new array_type(std::move(array))) {}
PObject::PObject(const map_type& map) : type_(kMap), map_(new map_type(map)) {}
PObject::PObject(map_type&& map) : type_(kMap), map_(new map_type(std::move(map))) {}
PObject::PObject(const binary_type& binary) : type_(kBinary), binary_(new binary_type(binary)) {}
PObject::PObject(const binary_ex_type& binary_ex) : type_(kBinaryEx), binary_ex_(new binary_ex_type(binary_ex)) {}

PObject::PObject(const PObject& other) : type_(other.type_), ptr_(nullptr) {
    if (other.type_ == kInteger)
        int_ = other.int_;
    else
        ptr_ = cloneValue(other.type_, other);
}

PObject::PObject(PObject&& other) noexcept : type_(other.type_), ptr_(nullptr) {
    if (other.type_ == kInteger)
        int_ = other.int_;
    else
        ptr_ = other.ptr_;
    other.type_ = kNull;
    other.ptr_ = nullptr;
}

PObject::~PObject() { clear(); }

void PObject::clear() { install(kNull, nullptr); }

void PObject::swap(PObject& other) noexcept {
    std::swap(type_, other.type_);
    // The union is trivially copyable: swap it as raw storage.
    uint64_t mine = 0, theirs = 0;
    static_assert(sizeof(ptr_) <= sizeof(uint64_t) && sizeof(int_) == sizeof(uint64_t));
    std::memcpy(&mine, &int_, sizeof(uint64_t));
    std::memcpy(&theirs, &other.int_, sizeof(uint64_t));
    std::memcpy(&int_, &theirs, sizeof(uint64_t));
    std::memcpy(&other.int_, &mine, sizeof(uint64_t));
}

PObject& PObject::operator=(const PObject& other) {
    if (this == &other) return *this;
    if (other.type_ == kInteger) {
        installInteger(other.int_);
    } else {
        // Clone before releasing: `other` may live inside our own tree.
        install(other.type_, cloneValue(other.type_, other));
    }
    return *this;
}

PObject& PObject::operator=(PObject&& other) noexcept {
    if (this == &other) return *this;
    // Detach the source first: it may live inside our own tree.
    PObject taken;
    taken.swap(other);
    swap(taken);
    return *this;  // `taken` now holds (and frees) our old value
}

PObject& PObject::operator=(const char* text) {
    install(kString, new std::string(text ? text : ""));
    return *this;
}
PObject& PObject::operator=(const std::string& text) {
    install(kString, new std::string(text));
    return *this;
}
PObject& PObject::operator=(std::string&& text) {
    install(kString, new std::string(std::move(text)));
    return *this;
}
PObject& PObject::operator=(std::string_view text) {
    install(kString, new std::string(text));
    return *this;
}
PObject& PObject::operator=(const map_type& map) {
    install(kMap, new map_type(map));
    return *this;
}
PObject& PObject::operator=(map_type&& map) {
    install(kMap, new map_type(std::move(map)));
    return *this;
}
PObject& PObject::operator=(const array_type& array) {
    install(kArray, new array_type(array));
    return *this;
}
PObject& PObject::operator=(array_type&& array) {
    install(kArray, new array_type(std::move(array)));
    return *this;
}
PObject& PObject::operator=(const binary_type& binary) {
    install(kBinary, new binary_type(binary));
    return *this;
}
PObject& PObject::operator=(const binary_ex_type& binary_ex) {
    install(kBinaryEx, new binary_ex_type(binary_ex));
    return *this;
}
PObject& PObject::operator=(const buffer_type& buffer) {
    install(kBuffer, new buffer_type(buffer));
    return *this;
}

// ---------------------------------------------------------------------------
// Tests and accessors

bool PObject::isEmpty() const {
    switch (type_) {
        case kNull: return true;
        case kArray: return array_->empty();
        case kMap: return map_->empty();
        case kInteger: return false;
        case kString: return string_->empty();
        case kBinary: return binary_->empty();
        case kBinaryEx: return binary_ex_->empty();
        case kBuffer: return buffer_->empty();
        default: return true;
    }
}

bool PObject::asBool() const {
    if (type_ == kInteger) return int_ != 0;
    return !isEmpty();
}

std::string PObject::asString() const {
    if (type_ == kString) return *string_;
    if (type_ == kInteger) return std::to_string(int_);
    return std::string();
}

bool PObject::hasMember(std::string_view key) const {
    return type_ == kMap && map_->find(key) != map_->end();
}

std::vector<std::string> PObject::getMembers() const {
    std::vector<std::string> keys;
    if (type_ != kMap) return keys;
    keys.reserve(map_->size());
    for (const auto& member : *map_) keys.push_back(member.first);
    return keys;
}

const PObject::map_type& PObject::asMap() const { return type_ == kMap ? *map_ : empty_map; }
PObject::map_type& PObject::asMap() {
    if (type_ != kMap) install(kMap, new map_type());
    return *map_;
}
const PObject::array_type& PObject::asArray() const { return type_ == kArray ? *array_ : empty_array; }
PObject::array_type& PObject::asArray() {
    if (type_ != kArray) install(kArray, new array_type());
    return *array_;
}
const PObject::binary_type& PObject::asBinary() const { return type_ == kBinary ? *binary_ : empty_binary; }
PObject::binary_type& PObject::asBinary() {
    if (type_ != kBinary) install(kBinary, new binary_type());
    return *binary_;
}
const PObject::binary_ex_type& PObject::asBinaryEx() const {
    return type_ == kBinaryEx ? *binary_ex_ : empty_binary_ex;
}
PObject::binary_ex_type& PObject::asBinaryEx() {
    if (type_ != kBinaryEx) install(kBinaryEx, new binary_ex_type());
    return *binary_ex_;
}
const PObject::buffer_type& PObject::asBuffer() const { return type_ == kBuffer ? *buffer_ : empty_buffer; }
PObject::buffer_type& PObject::asBuffer() {
    if (type_ != kBuffer) install(kBuffer, new buffer_type());
    return *buffer_;
}

const PObject& PObject::operator[](std::string_view key) const {
    if (type_ != kMap) return empty_object;
    auto it = map_->find(key);
    return it == map_->end() ? empty_object : it->second;
}

PObject& PObject::operator[](std::string_view key) {
    map_type& map = asMap();
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), PObject()).first;
    return it->second;
}

const PObject& PObject::operator[](size_t index) const {
    if (type_ == kArray) return index < array_->size() ? (*array_)[index] : empty_object;
    if (type_ == kMap && index < map_->size()) return std::next(map_->begin(), static_cast<ptrdiff_t>(index))->second;
    return empty_object;
}

PObject& PObject::operator[](size_t index) {
    if (type_ == kArray && index < array_->size()) return (*array_)[index];
    if (type_ == kMap && index < map_->size()) return std::next(map_->begin(), static_cast<ptrdiff_t>(index))->second;
    throw std::out_of_range("out_of_range: PObject::operator[]");
}

bool operator==(const PObject& a, const PObject& b) {
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case PObject::kNull: return true;
        case PObject::kArray: return *a.array_ == *b.array_;
        case PObject::kMap: return *a.map_ == *b.map_;
        case PObject::kInteger: return a.int_ == b.int_;
        case PObject::kString: return *a.string_ == *b.string_;
        case PObject::kBinary: return *a.binary_ == *b.binary_;
        case PObject::kBinaryEx: return *a.binary_ex_ == *b.binary_ex_;
        case PObject::kBuffer: return *a.buffer_ == *b.buffer_;
        default: return false;
    }
}

// ---------------------------------------------------------------------------
// Text forms

bool PObject::isMaskedKey(std::string_view key) {
    return key == "password" || key == "otp" || key == "proxy_password" || key == "token";
}

std::string PObject::EscapeJsonString(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

namespace {

// Writes a quoted text; JSON mode escapes it so the output parses.
void appendQuoted(std::string& out, std::string_view text, bool json) {
    out += '"';
    if (json)
        out += PObject::EscapeJsonString(text);
    else
        out += text;
    out += '"';
}

void appendMember(std::string& out, std::string_view key, bool json) {
    appendQuoted(out, key, json);
    out += ": ";
}

}  // namespace

void PObject::dump(std::string& out, bool json) const {
    switch (type_) {
        case kNull: out += "null"; break;
        case kInteger: out += std::to_string(int_); break;
        case kString: appendQuoted(out, *string_, json); break;
        case kArray: {
            out += '[';
            bool first = true;
            for (const PObject& item : *array_) {
                if (!first) out += ", ";
                first = false;
                item.dump(out, json);
            }
            out += ']';
            break;
        }
        case kMap: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : *map_) {
                if (!first) out += ", ";
                first = false;
                appendMember(out, key, json);
                if (isMaskedKey(key)) {
                    out += '"';
                    out += kMaskedValue;
                    out += '"';
                } else {
                    value.dump(out, json);
                }
            }
            out += '}';
            break;
        }
        case kBinary:
            out += "{\"offset\": " + std::to_string(binary_->offset) + ", \"length\": " +
                   std::to_string(binary_->length) + ", \"path\": ";
            appendQuoted(out, binary_->path, json);
            out += '}';
            break;
        case kBinaryEx:
            out += "{\"offset\": " + std::to_string(binary_ex_->offset) + ", \"length\": " +
                   std::to_string(binary_ex_->length) + ", \"path\": ";
            appendQuoted(out, binary_ex_->path, json);
            out += ", \"send_hash\": ";
            appendQuoted(out, binary_ex_->send_hash, json);
            out += ", \"recv_hash\": ";
            appendQuoted(out, binary_ex_->recv_hash, json);
            out += ", \"hash_algo\": ";
            appendQuoted(out, binary_ex_->hash_algo, json);
            out += '}';
            break;
        case kBuffer: out += "{\"data_length\": " + std::to_string(buffer_->length()) + "}"; break;
        default: out += "null"; break;
    }
}

std::string PObject::_toString(bool json) const {
    std::string out;
    dump(out, json);
    return out;
}

std::string PObject::toPrettyString() const {
    const std::string flat = toString();
    const std::string indent = "    ";
    std::string out = "\n";
    out.reserve(flat.size() * 2 + 1);
    size_t depth = 0;
    bool in_string = false;
    auto newline = [&](size_t levels) {
        out += '\n';
        for (size_t i = 0; i < levels; ++i) out += indent;
    };
    for (size_t i = 0; i < flat.size(); ++i) {
        const char c = flat[i];
        if (c == '"') {
            in_string = !in_string;
            out += c;
            continue;
        }
        if (in_string) {
            out += c;
            continue;
        }
        switch (c) {
            case ' ': break;
            case '}':
            case ']':
                newline(depth > 0 ? depth - 1 : 0);
                if (depth > 0) --depth;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                if (i + 1 < flat.size() && (flat[i + 1] == '}' || flat[i + 1] == ']')) {
                    out += flat[++i];
                } else {
                    ++depth;
                    newline(depth);
                }
                break;
            case ',':
                out += c;
                newline(depth);
                break;
            case ':':
                out += c;
                out += ' ';
                break;
            default: out += c; break;
        }
    }
    return out;
}
