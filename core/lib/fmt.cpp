/*
 * Stateless text helpers for formatting, placeholder substitution, splitting, joining, replacing
 * and trimming. They return new values and leave their inputs untouched. The printf functions rest
 * on the exception library, which in turn does not use this one. An empty marker, search text or
 * trim set means there is nothing to do, and the text comes back unchanged.
 */
#include "core/lib/fmt.h"

#include <cctype>
#include <ctime>
#include <unistd.h>

#include "core/lib/exception.h"

namespace tarvsfb::fmt {

// The qualified name is essential: a plain vsprintf would find this function and recurse.
std::string vsprintf(const char* format, va_list args) { return tarvsfb::exception::vsprintf(format, args); }

std::string sprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vsprintf(format, args);
    va_end(args);
    return out;
}

std::string to_string(uint64_t value) { return std::to_string(value); }

std::string to_strftime(int64_t seconds, const std::string& format) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    // Converts to local time in a caller-owned struct, so threads do not share a buffer. It fails
    // when the year does not fit, which gives an empty string.
    if (localtime_r(&t, &local) == nullptr) {
        return std::string();
    }
    char buf[128];
    // strftime returns 0 when the text and its terminator exceed the buffer, so an overlong result
    // is empty, not cut.
    size_t n = strftime(buf, sizeof(buf), format.c_str(), &local);
    return std::string(buf, n);
}

std::string to_converted_size(uint64_t bytes, int32_t precision) {
    static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0;
    // Picks the largest 1024-based unit not above the value: 1536 passes 1 KB but not 1 MB, so
    // precision 1 gives "1.5 KB". The limit of 6 keeps the shift at 60 bits or less and the index
    // inside kUnits.
    while (unit < 6 && bytes >= (uint64_t{1} << (10 * (unit + 1)))) {
        ++unit;
    }
    double value = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (10 * unit));
    // printf treats a negative precision as absent and would print six decimals.
    if (precision < 0) {
        precision = 0;
    }
    return sprintf("%.*f %s", precision, value, kUnits[unit]);
}

std::string format(const std::string& text, const std::function<std::string(const std::string&)>& resolver,
                   const std::string& open, const std::string& close) {
    if (open.empty() || close.empty()) {
        return text;
    }
    std::string out;
    // Everything before pos has been written to out. Searching resumes behind the replaced
    // placeholder, so markers in a resolver's result are not expanded again.
    size_t pos = 0;
    size_t searchFrom = 0;
    for (;;) {
        size_t o = text.find(open, searchFrom);
        if (o == std::string::npos) {
            break;
        }
        size_t c = text.find(close, o + open.size());
        // An opening marker that is never closed stays in the output as plain text.
        if (c == std::string::npos) {
            break;
        }
        // The innermost open before the close wins.
        for (size_t next = text.find(open, o + 1); next != std::string::npos && next + open.size() <= c;
             next = text.find(open, next + 1)) {
            // With "${" and "}", the text "a${b${c}" moves o from 1 to 4: "a${b" is copied
            // literally and the resolver gets "c". The loop condition keeps the whole marker
            // before c, so the name length cannot go negative.
            o = next;
        }
        out.append(text, pos, o - pos);
        out += resolver(text.substr(o + open.size(), c - o - open.size()));
        pos = c + close.size();
        searchFrom = pos;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::pair<std::string, std::string> splitpair(const std::string& text, const std::string& separator) {
    // Splits at the first occurrence only: "a=b=c" gives "a" and "b=c". The separator is one whole
    // string here, unlike in split().
    size_t at = text.find(separator);
    if (at == std::string::npos) {
        throw tarvsfb::exception::NotFound("[%u]%s:%d delimiter not found. sep=[%s]", static_cast<unsigned>(getpid()),
                                           __FILE__, __LINE__, separator.c_str());
    }
    return {text.substr(0, at), text.substr(at + separator.size())};
}

// Each character of separators splits on its own. "a,,b" gives "a", "", "b", or "a", "b" with
// compress.
std::vector<std::string> split(const std::string& text, const std::string& separators, bool compress) {
    std::vector<std::string> out;
    std::string piece;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        if (separators.find(text[i]) != std::string::npos) {
            out.push_back(piece);
            piece.clear();
            ++i;
            if (compress) {
                while (i < n && separators.find(text[i]) != std::string::npos) {
                    ++i;
                }
            }
        } else {
            piece += text[i++];
        }
    }
    // Added unconditionally, so empty text yields one empty piece and "a," ends with an empty one,
    // even with compress.
    out.push_back(piece);
    return out;
}

std::string join(const std::vector<int32_t>& values, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += separator;
        }
        out += std::to_string(values[i]);
    }
    return out;
}

std::string join(const std::vector<std::string>& values, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += separator;
        }
        out += values[i];
    }
    return out;
}

std::string replace(const std::string& text, const std::string& from, const std::string& to, bool all) {
    if (from.empty()) {
        return text;
    }
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find(from, pos)) != std::string::npos) {
        out.replace(pos, from.size(), to);
        // Continues behind the inserted text; otherwise replacing "a" with "aa" would never end.
        pos += to.size();
        if (!all) {
            break;
        }
    }
    return out;
}

std::string rtrim(const std::string& text, const std::string& set) {
    if (set.empty()) {
        return text;
    }
    size_t end = text.find_last_not_of(set);
    // When every character belongs to the set, nothing is left.
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string ltrim(const std::string& text, const std::string& set) {
    if (set.empty()) {
        return text;
    }
    size_t start = text.find_first_not_of(set);
    return start == std::string::npos ? std::string() : text.substr(start);
}

std::string tolower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // The cast to unsigned char is required because std::tolower is undefined for negative
        // values other than EOF. Bytes are mapped singly, so multi-byte characters are not
        // converted as units.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string toupper(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace tarvsfb::fmt
