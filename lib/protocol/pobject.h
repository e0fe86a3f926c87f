// PObject: the dynamic value carried by every request, response and NAS
// message. A tagged value of eight kinds with deep-copy semantics and
// forgiving accessors: asking for the wrong kind yields a neutral value
// (0, false, "", a shared empty value), never an error. The only throwing
// operation is the non-const index operator[] (std::out_of_range).
//
// Reading members in handlers: use a const reference (or the const accessors)
// so that a missing member reads as null instead of being inserted, and so
// that an index out of bounds reads as null instead of throwing:
//   const PObject& req = request;
//   std::string user = req["user"].asString();
//   const PObject& first = req["list"][0];   // null when absent
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class PObject {
public:
    // Kind numbers; they are part of the wire contract (see type_trait).
    enum Type : int32_t {
        kNull = 0,
        kArray = 1,
        kMap = 2,
        kInteger = 3,
        kString = 4,
        kBinary = 5,
        kBinaryEx = 6,
        kBuffer = 7,
    };

    using array_type = std::vector<PObject>;
    // Keys ordered byte-wise (std::char_traits<char> compares as unsigned);
    // std::less<> lets members be looked up with a string_view.
    using map_type = std::map<std::string, PObject, std::less<>>;

    // A reference to a span of a file; its bytes travel raw on the wire.
    struct binary_type {
        uint64_t offset = 0;
        uint64_t length = 0;
        std::string path;

        void clear();
        bool empty() const { return path.empty(); }
        bool operator==(const binary_type&) const = default;
    };

    // A file reference whose contents are checked with a digest.
    struct binary_ex_type {
        std::string path;
        uint64_t offset = 0;
        uint64_t length = 0;
        std::string hash_algo;  // a digest name, e.g. "md5"
        std::string send_hash;  // digest computed by the sender
        std::string recv_hash;  // digest computed by the receiver
        void clear();
        bool empty() const { return path.empty(); }
        bool operator==(const binary_ex_type&) const = default;
    };

    // A byte block from the C allocator with a 32-bit length and capacity.
    // The block is kept across assignments unless the new length exceeds the
    // capacity or drops below half of it.
    class buffer_type {
    public:
        buffer_type() = default;
        // A copy holds a block of exactly the source's length (none for 0);
        // when that allocation fails the copy is empty.
        buffer_type(const buffer_type& other);
        buffer_type(buffer_type&& other) noexcept;
        buffer_type& operator=(const buffer_type& other);  // assign(other bytes)
        buffer_type& operator=(buffer_type&& other) noexcept;
        ~buffer_type();

        // Replaces the content with n bytes. 0 on success; -1 when the block
        // cannot be (re)allocated or n does not fit 32 bits (buffer unchanged).
        int assign(const void* bytes, size_t n);
        // Makes room for n bytes under the same growth rule, without copying
        // (the length is kept unless it exceeds the new capacity). 0 or -1.
        int realloc_data(size_t n);
        // Sets the length after the caller filled data() in place; -1 when n
        // exceeds the capacity.
        int set_length(uint32_t n);
        // Zero-fills the block and sets the length to 0; the block stays.
        void clear();
        bool empty() const { return m_length == 0; }

        uint32_t length() const { return m_length; }
        uint32_t size() const { return m_length; }
        uint32_t capacity() const { return m_capacity; }
        char* data() { return m_data; }
        const char* data() const { return m_data; }

        friend bool operator==(const buffer_type& a, const buffer_type& b);

    private:
        void release();
        uint32_t m_length = 0;
        uint32_t m_capacity = 0;
        char* m_data = nullptr;
    };

    template <class T>
    struct type_trait;

    // Shared read-only empty values, returned by the const accessors when the
    // kind does not match.
    static const PObject empty_object;
    static const map_type empty_map;
    static const array_type empty_array;
    static const binary_type empty_binary;
    static const binary_ex_type empty_binary_ex;
    static const buffer_type empty_buffer;

    // ---- construction -------------------------------------------------
    constexpr PObject() noexcept : m_type(kNull), m_ptr(nullptr) {}
    PObject(const char* text);
    PObject(const std::string& text);
    PObject(std::string&& text);
    PObject(std::string_view text);
    // Any standard integer type: signed values are sign-extended to 64 bits,
    // unsigned ones zero-extended, bool stored as 0/1.
    template <std::integral T>
    PObject(T value) : m_type(kInteger), m_int(toU64(value)) {}
    PObject(const buffer_type& buffer);
    PObject(const array_type& array);
    PObject(array_type&& array);
    PObject(const map_type& map);
    PObject(map_type&& map);
    PObject(const binary_type& binary);
    PObject(const binary_ex_type& binary_ex);
    PObject(const PObject& other);
    PObject(PObject&& other) noexcept;
    ~PObject();

    // ---- assignment: each builds the new value first, then releases the old
    // one, so assigning a value held inside this object is safe.
    PObject& operator=(const PObject& other);
    PObject& operator=(PObject&& other) noexcept;
    PObject& operator=(const char* text);
    PObject& operator=(const std::string& text);
    PObject& operator=(std::string&& text);
    PObject& operator=(std::string_view text);
    template <std::integral T>
    PObject& operator=(T value) {
        assignInteger(toU64(value));
        return *this;
    }
    PObject& operator=(const map_type& map);
    PObject& operator=(map_type&& map);
    PObject& operator=(const array_type& array);
    PObject& operator=(array_type&& array);
    PObject& operator=(const binary_type& binary);
    PObject& operator=(const binary_ex_type& binary_ex);
    PObject& operator=(const buffer_type& buffer);
    PObject& copy(const PObject& other) { return *this = other; }

    void clear();
    void swap(PObject& other) noexcept;
    friend void swap(PObject& a, PObject& b) noexcept { a.swap(b); }

    // ---- kind tests ---------------------------------------------------
    int32_t getType() const { return m_type; }
    bool isNull() const { return m_type == kNull; }
    bool isArray() const { return m_type == kArray; }
    bool isMap() const { return m_type == kMap; }
    bool isInteger() const { return m_type == kInteger; }
    bool isString() const { return m_type == kString; }
    bool isBinary() const { return m_type == kBinary; }
    bool isBinaryEx() const { return m_type == kBinaryEx; }
    bool isBuffer() const { return m_type == kBuffer; }
    // Kinds that travel as nested structures.
    bool isContainer() const { return isArray() || isMap() || isBinaryEx(); }
    bool isPrimitive() const { return isInteger() || isString() || isBinary() || isBuffer(); }
    bool isEmpty() const;

    bool hasMember(std::string_view key) const;
    std::vector<std::string> getMembers() const;

    // ---- integer accessors: 0 for every other kind --------------------
    uint64_t asUInt64() const { return isInteger() ? m_int : 0; }
    uint64_t asInteger() const { return asUInt64(); }
    int64_t asInt64() const { return static_cast<int64_t>(asUInt64()); }
    uint32_t asUInt32() const { return static_cast<uint32_t>(asUInt64()); }
    int32_t asInt32() const { return static_cast<int32_t>(asUInt32()); }
    uint16_t asUInt16() const { return static_cast<uint16_t>(asUInt64()); }
    int16_t asInt16() const { return static_cast<int16_t>(asUInt16()); }
    uint8_t asUInt8() const { return static_cast<uint8_t>(asUInt64()); }
    int8_t asInt8() const { return static_cast<int8_t>(asUInt8()); }
    bool asBool() const;
    // String: a copy; integer: its unsigned decimal text; others: "".
    std::string asString() const;

    // ---- typed access: const forms fall back to the shared empty value;
    // non-const forms turn the object into that kind when it is not.
    const map_type& asMap() const;
    map_type& asMap();
    const array_type& asArray() const;
    array_type& asArray();
    const binary_type& asBinary() const;
    binary_type& asBinary();
    const binary_ex_type& asBinaryEx() const;
    binary_ex_type& asBinaryEx();
    const buffer_type& asBuffer() const;
    buffer_type& asBuffer();

    // Const: the member or empty_object, never changes anything.
    const PObject& operator[](std::string_view key) const;
    // Non-const: turns a non-map into a map and inserts a null member.
    PObject& operator[](std::string_view key);
    // Element i of an array, or the member at position i (key order) of a map.
    // Const: empty_object when out of bounds or another kind.
    const PObject& operator[](size_t index) const;
    // Non-const: throws std::out_of_range("out_of_range: PObject::operator[]")
    // when out of bounds or another kind; it never creates anything.
    PObject& operator[](size_t index);

    // ---- text forms ---------------------------------------------------
    // One line, JSON-like; values of secret keys (see isMaskedKey) print as
    // "********" at every depth.
    std::string toString() const { return _toString(false); }
    // The same with JSON string escaping of texts (and keys), so it parses.
    std::string toJsonString() const { return _toString(true); }
    std::string toPrettyString() const;
    std::string _toString(bool json) const;
    static std::string EscapeJsonString(std::string_view text);
    // The keys whose values are secrets: "password", "otp",
    // "proxy_password", "token". Shared with the wire trace.
    static bool isMaskedKey(std::string_view key);
    static constexpr const char* kMaskedValue = "********";

    // Deep comparison (same kind and same value).
    friend bool operator==(const PObject& a, const PObject& b);

private:
    template <std::integral T>
    static constexpr uint64_t toU64(T value) {
        if constexpr (std::is_same_v<T, bool>) {
            return value ? 1u : 0u;
        } else if constexpr (std::is_signed_v<T>) {
            return static_cast<uint64_t>(static_cast<int64_t>(value));
        } else {
            return static_cast<uint64_t>(value);
        }
    }
    void assignInteger(uint64_t value);
    // Installs a new kind/value and releases the old one afterwards.
    void install(int32_t type, void* ptr);
    void installInteger(uint64_t value);
    static void release(int32_t type, void* ptr) noexcept;
    static void* cloneValue(int32_t type, const PObject& src);
    void dump(std::string& out, bool json) const;

    int32_t m_type;
    union {
        void* m_ptr;
        array_type* m_array;
        map_type* m_map;
        uint64_t m_int;  // integers are held in place, not behind a pointer
        std::string* m_string;
        binary_type* m_binary;
        binary_ex_type* binary_ex_;
        buffer_type* m_buffer;
    };
};

template <>
struct PObject::type_trait<PObject::array_type> {
    static constexpr int32_t value = PObject::kArray;
};
template <>
struct PObject::type_trait<PObject::map_type> {
    static constexpr int32_t value = PObject::kMap;
};
template <>
struct PObject::type_trait<uint64_t> {
    static constexpr int32_t value = PObject::kInteger;
};
template <>
struct PObject::type_trait<std::string> {
    static constexpr int32_t value = PObject::kString;
};
template <>
struct PObject::type_trait<PObject::binary_type> {
    static constexpr int32_t value = PObject::kBinary;
};
template <>
struct PObject::type_trait<PObject::binary_ex_type> {
    static constexpr int32_t value = PObject::kBinaryEx;
};
template <>
struct PObject::type_trait<PObject::buffer_type> {
    static constexpr int32_t value = PObject::kBuffer;
};
