// ObjectReader: reads a JSON text into a PObject tree.
//
// What PObject cannot hold is mapped as follows: true/false become the
// integers 1/0; a negative integer is stored as its 64-bit two's complement;
// a number with a fraction or an exponent, or an integer outside the 64-bit
// range, is kept as a string holding the number's exact text (read it with
// std::strtod / std::stod when a floating value is wanted). "\uXXXX" escapes,
// surrogate pairs included, are decoded to UTF-8; a lone surrogate becomes
// U+FFFD. Only the first complete value is read; text after it is ignored.
// Nesting deeper than kMaxDepth fails the read, so hostile input cannot
// exhaust the stack.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "lib/protocol/pobject.h"

class ObjectReader {
public:
    static constexpr size_t kMaxDepth = 256;

    // Reads `text` into `target`. True when a value was read; false at the
    // first syntax error, with the target keeping what was filled before it.
    static bool fromString(std::string_view text, PObject& target);

    bool parse(std::string_view text, PObject& target);

private:
    enum TokenType {
        tokenEndOfText = 0,
        tokenObjectBegin = 1,
        tokenObjectEnd = 2,
        tokenArrayBegin = 3,
        tokenArrayEnd = 4,
        tokenString = 5,
        tokenNumber = 6,
        tokenTrue = 7,
        tokenFalse = 8,
        tokenNull = 9,
        tokenArraySeparator = 10,
        tokenMemberSeparator = 11,
        tokenError = 12,
    };

    struct Token {
        TokenType type = tokenError;
        const char* start = nullptr;
        const char* end = nullptr;
    };

    void readToken(Token& token);
    bool readValue();
    bool readObject();
    bool readArray();
    bool decodeString(const Token& token);
    bool decodeString(const Token& token, std::string& out);
    bool decodeNumber(const Token& token);
    bool decodeNumber(const Token& token, PObject& out);

    void consumeSpaces();
    char getNextChar();
    bool readString();
    void readNumber();
    bool match(std::string_view word);
    PObject& currentObject();

    std::deque<PObject*> m_nodes;
    const char* m_begin = nullptr;
    const char* m_end = nullptr;
    const char* m_current = nullptr;
};
