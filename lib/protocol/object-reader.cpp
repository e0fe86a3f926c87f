/*
 * Parses JSON by recursive descent straight into a caller's PObject. readToken marks the start and
 * end of the next token in the input, readValue picks a handler by its type, and readObject and
 * readArray call readValue again for their children. The top of m_nodes is the object being
 * filled: a container pushes a child before reading its value and pops it afterwards, so the
 * decode methods need no target argument. All positions point into the caller's text, which must
 * stay alive during parse. A false result from any level ends the whole read.
 */
#include "lib/protocol/object-reader.h"

#include <cstdint>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hexadecimal digit, which readHex4 uses to reject the
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four hexadecimal digits at p (p + 4 <= end checked by the caller).
bool readHex4(const char* p, uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        int v = hexValue(p[i]);
        if (v < 0) return false;
        // The digits come highest first, so "00e9" builds up 0, 0, 0xE, 0xE9.
        out = (out << 4) | static_cast<uint32_t>(v);
    }
    return true;
}

// Picks the shortest UTF-8 form for the code point. 0xE9 takes two bytes: 0xC0 | 3 gives C3 and
// 0x80 | 0x29 gives A9. The callers replace lone surrogates before they get here.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr uint32_t kReplacementChar = 0xFFFD;

}  // namespace

bool ObjectReader::fromString(std::string_view text, PObject& target) {
    ObjectReader reader;
    return reader.parse(text, target);
}

bool ObjectReader::parse(std::string_view text, PObject& target) {
    m_begin = text.data();
    m_end = text.data() + text.size();
    m_current = m_begin;
    m_nodes.clear();
    // The target is the bottom of the stack, so the stack size equals the nesting level of the
    // value being read.
    m_nodes.push_back(&target);
    bool ok = readValue();
    // Drops pointers into the caller's tree, which may change or go away after this call.
    m_nodes.clear();
    return ok;
}

PObject& ObjectReader::currentObject() { return *m_nodes.back(); }

void ObjectReader::consumeSpaces() {
    while (m_current != m_end) {
        char c = *m_current;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        ++m_current;
    }
}

char ObjectReader::getNextChar() {
    // Returning 0 at the end means a real zero byte looks the same, and readToken treats it as the
    // end of text. Callers that must tell them apart compare m_current with m_end first.
    if (m_current == m_end) return 0;
    return *m_current++;
}

// Moves forward on a full match and otherwise leaves the position alone. The length test comes
// first so the comparison cannot read past the end.
bool ObjectReader::match(std::string_view word) {
    if (static_cast<size_t>(m_end - m_current) < word.size()) return false;
    if (std::string_view(m_current, word.size()) != word) return false;
    m_current += word.size();
    return true;
}

// Scans to the closing quote; a backslash takes the next character along.
bool ObjectReader::readString() {
    while (m_current != m_end) {
        char c = getNextChar();
        if (c == '\\') {
            if (m_current == m_end) return false;
            // Skipping the escaped character keeps the quote in \" from ending the string. What
            // the escape means is left to decodeString.
            ++m_current;
        } else if (c == '"') {
            return true;
        }
    }
    return false;
}

// "-"? digits ("." digits)? ([eE] [+-]? digits)?; the exponent is taken
// only when it is complete.
void ObjectReader::readNumber() {
    // readToken has already taken the first character, a minus sign or a digit, so this may find
    // no further digits.
    while (m_current != m_end && isDigit(*m_current))
        ++m_current;
    if (m_current != m_end && *m_current == '.') {
        ++m_current;
        while (m_current != m_end && isDigit(*m_current))
            ++m_current;
    }
    if (m_current != m_end && (*m_current == 'e' || *m_current == 'E')) {
        // Looks ahead with a separate pointer, so an incomplete exponent is not taken: "2e+"
        // yields the token "2" and leaves "e+" for the next read.
        const char* p = m_current + 1;
        if (p != m_end && (*p == '+' || *p == '-')) ++p;
        if (p != m_end && isDigit(*p)) {
            while (p != m_end && isDigit(*p))
                ++p;
            m_current = p;
        }
    }
}

void ObjectReader::readToken(Token& token) {
    consumeSpaces();
    // Set after the spaces are skipped, because the decode methods expect start to be on the
    // token's first character.
    token.start = m_current;
    if (m_current == m_end) {
        token.type = tokenEndOfText;
        token.end = m_current;
        return;
    }
    char c = getNextChar();
    switch (c) {
        case '\0':
            token.type = tokenEndOfText;
            break;
        case '{':
            token.type = tokenObjectBegin;
            break;
        case '}':
            token.type = tokenObjectEnd;
            break;
        case '[':
            token.type = tokenArrayBegin;
            break;
        case ']':
            token.type = tokenArrayEnd;
            break;
        case ',':
            token.type = tokenArraySeparator;
            break;
        case ':':
            token.type = tokenMemberSeparator;
            break;
        case '"':
            token.type = readString() ? tokenString : tokenError;
            break;
        case 't':
            token.type = match("rue") ? tokenTrue : tokenError;
            break;
        case 'f':
            token.type = match("alse") ? tokenFalse : tokenError;
            break;
        case 'n':
            token.type = match("ull") ? tokenNull : tokenError;
            break;
        default:
            if (c == '-' || isDigit(c)) {
                token.type = tokenNumber;
                readNumber();
            } else {
                token.type = tokenError;
            }
            break;
    }
    // One past the last character. For a string this is just after the closing quote, which
    // decodeString relies on.
    token.end = m_current;
}

bool ObjectReader::readValue() {
    Token token;
    readToken(token);
    switch (token.type) {
        case tokenObjectBegin:
            return readObject();
        case tokenArrayBegin:
            return readArray();
        case tokenString:
            return decodeString(token);
        case tokenNumber:
            return decodeNumber(token);
        case tokenTrue:
            currentObject() = 1;
            return true;
        case tokenFalse:
            currentObject() = 0;
            return true;
        case tokenNull:
            currentObject().clear();
            return true;
        case tokenError:
            return false;
        default:
            return true;  // end of text or a stray separator: nothing to store
    }
}

bool ObjectReader::readObject() {
    // The outermost container runs with one node on the stack, so 256 nested containers pass and
    // the 257th fails.
    if (m_nodes.size() > kMaxDepth) return false;
    // A target that is already a map keeps its members, and a key found among them counts as a
    // duplicate below.
    PObject::map_type& map = currentObject().asMap();
    Token token;
    readToken(token);
    if (token.type == tokenObjectEnd) return true;  // "{}"
    for (;;) {
        if (token.type != tokenString) return false;  // also a trailing comma
        std::string key;
        if (!decodeString(token, key)) return false;
        readToken(token);
        if (token.type != tokenMemberSeparator) return false;
        if (map.find(key) != map.end()) return false;  // duplicate key
        // The member is added as null before its value is read, so a failure inside the value
        // leaves the key in the map.
        PObject& member = map.emplace(std::move(key), PObject()).first->second;
        m_nodes.push_back(&member);
        bool ok = readValue();
        m_nodes.pop_back();
        if (!ok) return false;
        readToken(token);
        if (token.type == tokenObjectEnd) return true;
        if (token.type != tokenArraySeparator) return false;
        readToken(token);
    }
}

bool ObjectReader::readArray() {
    if (m_nodes.size() > kMaxDepth) return false;
    // Peeks for the closing bracket instead of reading a token, because readValue reads its own
    // first token and there is no way to push one back.
    consumeSpaces();
    if (m_current != m_end && *m_current == ']') {
        ++m_current;
        currentObject().asArray();
        return true;
    }
    for (;;) {
        PObject::array_type& array = currentObject().asArray();
        // The element exists before its value is read, so a failed read leaves a null or partly
        // filled last element.
        array.emplace_back();
        // Only this element is filled meanwhile, so its address stays valid.
        m_nodes.push_back(&array.back());
        bool ok = readValue();
        m_nodes.pop_back();
        if (!ok) return false;
        Token token;
        readToken(token);
        if (token.type == tokenArrayEnd) return true;
        if (token.type != tokenArraySeparator) return false;
    }
}

bool ObjectReader::decodeString(const Token& token) {
    std::string text;
    if (!decodeString(token, text)) return false;
    currentObject() = std::move(text);
    return true;
}

bool ObjectReader::decodeString(const Token& token, std::string& out) {
    out.clear();
    // Between the quotes.
    const char* p = token.start + 1;
    // Both quotes are cut off. The token must come from a successful readString, which makes it at
    // least two characters long.
    const char* end = token.end - 1;
    out.reserve(static_cast<size_t>(end - p));
    while (p < end) {
        char c = *p++;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (p == end) return false;
        char e = *p++;
        switch (e) {
            case '"':
                out += '"';
                break;
            case '/':
                out += '/';
                break;
            case '\\':
                out += '\\';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t unit = 0;
                // The length test must come before readHex4, which reads four characters without
                // checking.
                if (end - p < 4 || !readHex4(p, unit)) return false;
                p += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate needs a following low one.
                    uint32_t low = 0;
                    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && readHex4(p + 2, low) && low >= 0xDC00 &&
                        low <= 0xDFFF) {
                        p += 6;
                        // Joins the two halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
                        // = 0x1F600.
                        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    } else {
                        // p stays just after the first escape, so whatever follows it is decoded
                        // by itself on the next pass.
                        appendUtf8(out, kReplacementChar);
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    appendUtf8(out, kReplacementChar);
                } else {
                    appendUtf8(out, unit);
                }
                break;
            }
            default:
                break;  // an unknown escape pair is dropped
        }
    }
    return true;
}

bool ObjectReader::decodeNumber(const Token& token) { return decodeNumber(token, currentObject()); }

bool ObjectReader::decodeNumber(const Token& token, PObject& out) {
    const char* p = token.start;
    const char* end = token.end;
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    uint64_t value = 0;
    bool integral = true;
    for (const char* q = p; q != end; ++q) {
        if (!isDigit(*q)) {
            integral = false;
            break;
        }
        const uint64_t digit = static_cast<uint64_t>(*q - '0');
        // Tests before multiplying, so value cannot wrap. With 1844674407370955161 so far, a digit
        // 5 still fits and gives 2^64 - 1, while a 6 lowers the limit to 1844674407370955160 and
        // stops the loop.
        if (value > (UINT64_MAX - digit) / 10) {
            integral = false;  // too large for 64 bits
            break;
        }
        value = value * 10 + digit;
    }
    // The magnitude of a negative number may reach 2^63, so -9223372036854775808 stays an integer
    // and -9223372036854775809 is kept as text.
    if (integral && negative && value > (uint64_t{1} << 63)) integral = false;
    if (!integral) {
        // Fractions, exponents and out-of-range integers keep their text.
        out = std::string(token.start, token.end);
        return true;
    }
    // For -1 the magnitude is 1, and ~1 + 1 gives 18446744073709551615.
    out = negative ? (~value + 1) : value;  // two's complement of the magnitude
    return true;
}
