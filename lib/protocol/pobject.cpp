/*
 * Implements a value that holds null, an unsigned 64-bit integer, or one heap object: text, array,
 * map, file reference or byte buffer. m_type says which member of the union is live, and the
 * object owns what the pointer refers to. Assignments and the converting accessors build the new
 * value first and then go through install or installInteger, which free the old one. Copies are
 * deep and moves hand over the pointer. Const access leaves the value as it is and falls back on
 * shared empty values, while non-const access may change its type. The text forms come from one
 * recursive walk in dump.
 */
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
// The const accessors return these by reference on a type mismatch, so a failed read needs no
// allocation and the reference outlives the object asked.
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
    if (other.m_length == 0) return;
    // Just the used bytes are copied, so the copy's capacity equals its length even when the
    // source has spare room.
    m_data = static_cast<char*>(std::malloc(other.m_length));
    if (m_data == nullptr) return;  // allocation failed: an empty copy
    std::memcpy(m_data, other.m_data, other.m_length);
    m_length = m_capacity = other.m_length;
}

PObject::buffer_type::buffer_type(buffer_type&& other) noexcept
    : m_length(other.m_length), m_capacity(other.m_capacity), m_data(other.m_data) {
    // The source must forget the block, or both destructors would free it.
    other.m_length = other.m_capacity = 0;
    other.m_data = nullptr;
}

PObject::buffer_type& PObject::buffer_type::operator=(const buffer_type& other) {
    // Goes through assign, which can reuse the present block. Self-assignment is skipped because
    // there is nothing to do.
    if (this != &other) assign(other.m_data, other.m_length);
    return *this;
}

PObject::buffer_type& PObject::buffer_type::operator=(buffer_type&& other) noexcept {
    if (this != &other) {
        // With our block freed and the fields at zero, the swaps leave the source empty.
        release();
        std::swap(m_length, other.m_length);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_data, other.m_data);
    }
    return *this;
}

PObject::buffer_type::~buffer_type() { release(); }

// Frees the block and resets the fields, so a second call does nothing.
void PObject::buffer_type::release() {
    std::free(m_data);
    m_data = nullptr;
    m_length = m_capacity = 0;
}

int PObject::buffer_type::realloc_data(size_t n) {
    // Length and capacity are stored in 32 bits, and a larger size would be cut by the casts
    // below.
    if (n > UINT32_MAX) return -1;
    // Keeps the block when n fits and uses at least half of it. With a capacity of 100, sizes 50
    // to 100 change nothing, 40 shrinks the block and 150 grows it.
    if (n <= m_capacity && n >= m_capacity / 2) return 0;
    if (n == 0) {
        // realloc(p, 0) may free p and return null; release explicitly so no
        // dangling block is kept.
        release();
        return 0;
    }
    // On failure realloc leaves the old block valid, so the result goes into a local first;
    // storing null in m_data would lose that block.
    char* block = static_cast<char*>(std::realloc(m_data, n));
    if (block == nullptr) return -1;
    m_data = block;
    m_capacity = static_cast<uint32_t>(n);
    // A shrink cuts the content, and the length must not pass the new capacity.
    if (m_length > m_capacity) m_length = m_capacity;
    return 0;
}

// Replaces the content with n bytes. Each failure returns -1 before m_data or the lengths change,
// so the old content is still there.
int PObject::buffer_type::assign(const void* bytes, size_t n) {
    if (n > UINT32_MAX) return -1;
    if (n > 0 && bytes == nullptr) return -1;
    // The source may lie inside our own block, which is about to be zeroed
    // or moved: take a copy first.
    std::unique_ptr<char[]> alias;
    const char* src = static_cast<const char*>(bytes);
    if (n > 0 && m_data != nullptr && src >= m_data && src < m_data + m_capacity) {
        alias.reset(new (std::nothrow) char[n]);
        if (!alias) return -1;
        std::memcpy(alias.get(), src, n);
        src = alias.get();
    }
    // The same fit rule as in realloc_data, turned round. For example, 30 bytes into a capacity of
    // 100 moves to a block of 30.
    if (m_capacity < n || n < m_capacity / 2) {
        if (n == 0) {
            release();
            return 0;
        }
        char* block = static_cast<char*>(std::realloc(m_data, n));
        if (block == nullptr) return -1;
        m_data = block;
        m_capacity = static_cast<uint32_t>(n);
    }
    // Clears the whole block, so no old bytes stay behind the new content when it is shorter than
    // the capacity.
    if (m_capacity > 0) std::memset(m_data, 0, m_capacity);
    if (n > 0) std::memcpy(m_data, src, n);
    m_length = static_cast<uint32_t>(n);
    return 0;
}

// Changes the length without writing bytes. Space gained through realloc_data is not initialised,
// so it has to be filled before the length covers it.
int PObject::buffer_type::set_length(uint32_t n) {
    if (n > m_capacity) return -1;
    m_length = n;
    return 0;
}

void PObject::buffer_type::clear() {
    // Wipes the full capacity, not just the used part, and keeps the block for reuse; release is
    // the call that frees it.
    if (m_data != nullptr && m_capacity > 0) std::memset(m_data, 0, m_capacity);
    m_length = 0;
}

bool operator==(const PObject::buffer_type& a, const PObject::buffer_type& b) {
    // Capacity does not count. The zero-length case skips memcmp, since either pointer may be null
    // then.
    return a.m_length == b.m_length && (a.m_length == 0 || std::memcmp(a.m_data, b.m_data, a.m_length) == 0);
}

// ---------------------------------------------------------------------------
// Value management

void PObject::release(int32_t type, void* ptr) noexcept {
    // The type must be the one the pointer was stored under, because the cast picks the
    // destructor. Deleting an array or map frees its elements through their own destructors.
    switch (type) {
        case kArray:
            delete static_cast<array_type*>(ptr);
            break;
        case kMap:
            delete static_cast<map_type*>(ptr);
            break;
        case kString:
            delete static_cast<std::string*>(ptr);
            break;
        case kBinary:
            delete static_cast<binary_type*>(ptr);
            break;
        case kBinaryEx:
            delete static_cast<binary_ex_type*>(ptr);
            break;
        case kBuffer:
            delete static_cast<buffer_type*>(ptr);
            break;
        default:
            break;  // null and integer own nothing
    }
}

// Makes a deep copy: copying an array or map copies its PObject elements, which come back here for
// their own values. Null and integer return nullptr, so callers handle an integer before calling.
void* PObject::cloneValue(int32_t type, const PObject& src) {
    switch (type) {
        case kArray:
            return new array_type(*src.m_array);
        case kMap:
            return new map_type(*src.m_map);
        case kString:
            return new std::string(*src.m_string);
        case kBinary:
            return new binary_type(*src.m_binary);
        case kBinaryEx:
            return new binary_ex_type(*src.binary_ex_);
        case kBuffer:
            return new buffer_type(*src.m_buffer);
        default:
            return nullptr;
    }
}

// Takes ownership of ptr, which must match type and be fully built. The new state is in place
// before the old value is freed, so the object is consistent while that tree is torn down.
void PObject::install(int32_t type, void* ptr) {
    int32_t old_type = m_type;
    void* old_ptr = m_ptr;
    m_type = type;
    m_ptr = ptr;
    // For an integer the saved pointer is really part of the number and must not be freed.
    if (old_type != kInteger) release(old_type, old_ptr);
}

void PObject::installInteger(uint64_t value) {
    int32_t old_type = m_type;
    // Must be read before m_int is written, because both share the same storage in the union.
    void* old_ptr = m_ptr;
    m_type = kInteger;
    m_int = value;
    if (old_type != kInteger) release(old_type, old_ptr);
}

void PObject::assignInteger(uint64_t value) { installInteger(value); }

// A null pointer becomes an empty string, since std::string cannot be built from null.
PObject::PObject(const char* text) : m_type(kString), m_string(new std::string(text ? text : "")) {}
PObject::PObject(const std::string& text) : m_type(kString), m_string(new std::string(text)) {}
PObject::PObject(std::string&& text) : m_type(kString), m_string(new std::string(std::move(text))) {}
PObject::PObject(std::string_view text) : m_type(kString), m_string(new std::string(text)) {}
PObject::PObject(const buffer_type& buffer) : m_type(kBuffer), m_buffer(new buffer_type(buffer)) {}
PObject::PObject(const array_type& array) : m_type(kArray), m_array(new array_type(array)) {}
PObject::PObject(array_type&& array) : m_type(kArray), m_array(new array_type(std::move(array))) {}
PObject::PObject(const map_type& map) : m_type(kMap), m_map(new map_type(map)) {}
PObject::PObject(map_type&& map) : m_type(kMap), m_map(new map_type(std::move(map))) {}
PObject::PObject(const binary_type& binary) : m_type(kBinary), m_binary(new binary_type(binary)) {}
PObject::PObject(const binary_ex_type& binary_ex) : m_type(kBinaryEx), binary_ex_(new binary_ex_type(binary_ex)) {}

PObject::PObject(const PObject& other) : m_type(other.m_type), m_ptr(nullptr) {
    // An integer lives in the union itself, so it is copied directly; the other types get their
    // own heap copy.
    if (other.m_type == kInteger)
        m_int = other.m_int;
    else
        m_ptr = cloneValue(other.m_type, other);
}

// Takes over the pointer without allocating, so it can be noexcept, which lets standard containers
// move elements instead of copying them.
PObject::PObject(PObject&& other) noexcept : m_type(other.m_type), m_ptr(nullptr) {
    if (other.m_type == kInteger)
        m_int = other.m_int;
    else
        m_ptr = other.m_ptr;
    // The source becomes null, which leaves one owner for the heap value.
    other.m_type = kNull;
    other.m_ptr = nullptr;
}

PObject::~PObject() { clear(); }

void PObject::clear() { install(kNull, nullptr); }

void PObject::swap(PObject& other) noexcept {
    std::swap(m_type, other.m_type);
    // The union is trivially copyable: swap it as raw storage.
    uint64_t mine = 0, theirs = 0;
    // Copying the eight bytes of m_int therefore carries the pointer too, whichever member is
    // live.
    static_assert(sizeof(m_ptr) <= sizeof(uint64_t) && sizeof(m_int) == sizeof(uint64_t));
    std::memcpy(&mine, &m_int, sizeof(uint64_t));
    std::memcpy(&theirs, &other.m_int, sizeof(uint64_t));
    std::memcpy(&m_int, &theirs, sizeof(uint64_t));
    std::memcpy(&other.m_int, &mine, sizeof(uint64_t));
}

PObject& PObject::operator=(const PObject& other) {
    if (this == &other) return *this;
    if (other.m_type == kInteger) {
        // The number is passed by value, so it survives even if other is part of the tree being
        // freed.
        installInteger(other.m_int);
    } else {
        // Clone before releasing: `other` may live inside our own tree.
        install(other.m_type, cloneValue(other.m_type, other));
    }
    return *this;
}

PObject& PObject::operator=(PObject&& other) noexcept {
    if (this == &other) return *this;
    // Detach the source first: it may live inside our own tree.
    PObject taken;
    // In a = std::move(a["x"]), taken receives the child's value and the child becomes null. The
    // second swap puts that value in a and the old tree in taken, to be freed on return.
    taken.swap(other);
    swap(taken);
    return *this;  // `taken` now holds (and frees) our old value
}

PObject& PObject::operator=(const char* text) {
    // The new string is complete before install frees the old value, so text may point into the
    // string being replaced. The overloads below keep the same order.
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
    switch (m_type) {
        case kNull:
            return true;
        case kArray:
            return m_array->empty();
        case kMap:
            return m_map->empty();
        case kInteger:
            // An integer counts as present even when it is 0; asBool is where 0 matters.
            return false;
        case kString:
            return m_string->empty();
        case kBinary:
            return m_binary->empty();
        case kBinaryEx:
            return binary_ex_->empty();
        case kBuffer:
            return m_buffer->empty();
        default:
            return true;
    }
}

// An integer is true when it is not 0, and other types are true when not empty. The text "0" is
// therefore true.
bool PObject::asBool() const {
    if (m_type == kInteger) return m_int != 0;
    return !isEmpty();
}

std::string PObject::asString() const {
    if (m_type == kString) return *m_string;
    // The number prints as unsigned, so a -1 stored by ObjectReader gives "18446744073709551615".
    // Types other than text and integer give an empty string.
    if (m_type == kInteger) return std::to_string(m_int);
    return std::string();
}

// A member whose value is null still counts. The const subscript cannot show this, because it
// returns an empty object for a missing key too.
bool PObject::hasMember(std::string_view key) const { return m_type == kMap && m_map->find(key) != m_map->end(); }

// Returns the keys in the map's iteration order, which is also the order the numeric subscript
// counts in. A value that is not a map has none.
std::vector<std::string> PObject::getMembers() const {
    std::vector<std::string> keys;
    if (m_type != kMap) return keys;
    keys.reserve(m_map->size());
    for (const auto& member : *m_map)
        keys.push_back(member.first);
    return keys;
}

const PObject::map_type& PObject::asMap() const { return m_type == kMap ? *m_map : empty_map; }
// Turns the object into an empty map when it holds something else, and the previous value is lost.
// The other non-const accessors below convert in the same way, so use the const forms to look
// without changing.
PObject::map_type& PObject::asMap() {
    if (m_type != kMap) install(kMap, new map_type());
    return *m_map;
}
const PObject::array_type& PObject::asArray() const { return m_type == kArray ? *m_array : empty_array; }
PObject::array_type& PObject::asArray() {
    if (m_type != kArray) install(kArray, new array_type());
    return *m_array;
}
const PObject::binary_type& PObject::asBinary() const { return m_type == kBinary ? *m_binary : empty_binary; }
PObject::binary_type& PObject::asBinary() {
    if (m_type != kBinary) install(kBinary, new binary_type());
    return *m_binary;
}
const PObject::binary_ex_type& PObject::asBinaryEx() const {
    return m_type == kBinaryEx ? *binary_ex_ : empty_binary_ex;
}
PObject::binary_ex_type& PObject::asBinaryEx() {
    if (m_type != kBinaryEx) install(kBinaryEx, new binary_ex_type());
    return *binary_ex_;
}
const PObject::buffer_type& PObject::asBuffer() const { return m_type == kBuffer ? *m_buffer : empty_buffer; }
PObject::buffer_type& PObject::asBuffer() {
    if (m_type != kBuffer) install(kBuffer, new buffer_type());
    return *m_buffer;
}

// Neither a missing key nor a wrong type adds anything, so lookups can be chained down a path that
// does not exist.
const PObject& PObject::operator[](std::string_view key) const {
    if (m_type != kMap) return empty_object;
    auto it = m_map->find(key);
    return it == m_map->end() ? empty_object : it->second;
}

// Adds a null member for a missing key and first turns any other type into a map. Reading through
// a non-const object can therefore change it.
PObject& PObject::operator[](std::string_view key) {
    map_type& map = asMap();
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), PObject()).first;
    return it->second;
}

const PObject& PObject::operator[](size_t index) const {
    // On a map the index is a position in iteration order, reached by stepping from the start, so
    // a loop over indexes costs more than iterating the map.
    if (m_type == kArray) return index < m_array->size() ? (*m_array)[index] : empty_object;
    if (m_type == kMap && index < m_map->size())
        return std::next(m_map->begin(), static_cast<ptrdiff_t>(index))->second;
    return empty_object;
}

PObject& PObject::operator[](size_t index) {
    if (m_type == kArray && index < m_array->size()) return (*m_array)[index];
    if (m_type == kMap && index < m_map->size())
        return std::next(m_map->begin(), static_cast<ptrdiff_t>(index))->second;
    // There is no element to hand out for writing, and the shared empty object is const, so this
    // form throws where the const one returns empty.
    throw std::out_of_range("out_of_range: PObject::operator[]");
}

bool operator==(const PObject& a, const PObject& b) {
    // Types are not converted for comparison: the integer 1 and the text "1" differ. Arrays and
    // maps compare their elements through this same operator.
    if (a.m_type != b.m_type) return false;
    switch (a.m_type) {
        case PObject::kNull:
            return true;
        case PObject::kArray:
            return *a.m_array == *b.m_array;
        case PObject::kMap:
            return *a.m_map == *b.m_map;
        case PObject::kInteger:
            return a.m_int == b.m_int;
        case PObject::kString:
            return *a.m_string == *b.m_string;
        case PObject::kBinary:
            return *a.m_binary == *b.m_binary;
        case PObject::kBinaryEx:
            return *a.binary_ex_ == *b.binary_ex_;
        case PObject::kBuffer:
            return *a.m_buffer == *b.m_buffer;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// Text forms

bool PObject::isMaskedKey(std::string_view key) {
    // Matches whole keys with exact case. dump asks this for map members and writes a fixed text
    // in place of the value.
    return key == "password" || key == "otp" || key == "proxy_password" || key == "token";
}

std::string PObject::EscapeJsonString(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass the
        // test for control characters below. As unsigned, UTF-8 bytes reach the output unchanged.
        unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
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
    // Without JSON mode the text goes out as it is, so quotes or line breaks inside it stay raw.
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

// Appends to one shared string, so nested values need no temporary of their own. The json flag
// changes how text is quoted and is passed down unchanged.
void PObject::dump(std::string& out, bool json) const {
    switch (m_type) {
        case kNull:
            out += "null";
            break;
        case kInteger:
            out += std::to_string(m_int);
            break;
        case kString:
            appendQuoted(out, *m_string, json);
            break;
        case kArray: {
            out += '[';
            bool first = true;
            for (const PObject& item : *m_array) {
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
            for (const auto& [key, value] : *m_map) {
                if (!first) out += ", ";
                first = false;
                appendMember(out, key, json);
                // The key decides, whatever the type of the value, so a whole array or map under
                // such a key is hidden. This holds in both modes.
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
            // Writes the description of the file range; the file itself is not opened. It looks
            // like a map in the output, and reading it back gives a map.
            out += "{\"offset\": " + std::to_string(m_binary->offset) +
                   ", \"length\": " + std::to_string(m_binary->length) + ", \"path\": ";
            appendQuoted(out, m_binary->path, json);
            out += '}';
            break;
        case kBinaryEx:
            out += "{\"offset\": " + std::to_string(binary_ex_->offset) +
                   ", \"length\": " + std::to_string(binary_ex_->length) + ", \"path\": ";
            appendQuoted(out, binary_ex_->path, json);
            out += ", \"send_hash\": ";
            appendQuoted(out, binary_ex_->send_hash, json);
            out += ", \"recv_hash\": ";
            appendQuoted(out, binary_ex_->recv_hash, json);
            out += ", \"hash_algo\": ";
            appendQuoted(out, binary_ex_->hash_algo, json);
            out += '}';
            break;
        case kBuffer:
            // Shows the size alone and leaves the bytes out of the text.
            out += "{\"data_length\": " + std::to_string(m_buffer->length()) + "}";
            break;
        default:
            out += "null";
            break;
    }
}

std::string PObject::_toString(bool json) const {
    std::string out;
    dump(out, json);
    return out;
}

std::string PObject::toPrettyString() const {
    // Lays out the finished flat text instead of walking the tree again, so masked values stay
    // masked here as well.
    const std::string flat = toString();
    const std::string indent = "    ";
    // The leading line break puts the first bracket on its own line when the result is appended to
    // other text.
    std::string out = "\n";
    out.reserve(flat.size() * 2 + 1);
    size_t depth = 0;
    bool in_string = false;
    auto newline = [&](size_t levels) {
        out += '\n';
        for (size_t i = 0; i < levels; ++i)
            out += indent;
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
            // Spaces outside strings are dropped, and the layout adds its own line breaks and the
            // space after a colon.
            case ' ':
                break;
            case '}':
            case ']':
                // A closing bracket goes one level out, to line up with the line that opened it.
                // In {"a": [1, 2]} the numbers are indented by eight spaces and their closing
                // bracket by four. The test for 0 keeps the unsigned depth from wrapping.
                newline(depth > 0 ? depth - 1 : 0);
                if (depth > 0) --depth;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                // An empty container stays on one line as {} or []. Taking the closing bracket
                // here also means depth is not raised for it.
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
            default:
                out += c;
                break;
        }
    }
    return out;
}
