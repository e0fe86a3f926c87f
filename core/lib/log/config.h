// Small key=value text files as an ordered map of strings. The parser is
// strict: one malformed line makes the whole file read as empty.
#pragma once

#include <map>
#include <string>

class Config {
public:
    using Map = std::map<std::string, std::string>;

    // Longest line piece read at once, its line end included.
    static constexpr int LINE_BUFFER_SIZE = 8192;

    enum ParseResult : int {
        PARSE_ENTRY = 0,
        PARSE_IGNORE = 1,
        PARSE_MALFORMED = 2,
    };

    Config() = default;
    explicit Config(const std::string& path);

    // 0 on success; -1 for an empty path, an unopenable file or a malformed
    // line (the map is then empty).
    int read(const std::string& path);
    // Parses one line in place (zero bytes are written into it; the line ends
    // at its first zero byte). The length is not used.
    int parse(char* line, int length, std::string& key, std::string& value) const;
    int write(const std::string& path) const;

    std::string& operator[](const std::string& key) { return m_entries[key]; }
    int get_int(const std::string& key);
    bool get_bool(const std::string& key);
    void unset(const std::string& key) { m_entries.erase(key); }

    Map::iterator begin() { return m_entries.begin(); }
    Map::iterator end() { return m_entries.end(); }
    Map::const_iterator begin() const { return m_entries.begin(); }
    Map::const_iterator end() const { return m_entries.end(); }

    void set_preserve(bool preserve) { m_preserve = preserve; }

    static bool is_key_char(unsigned char c);
    static bool is_value_char(unsigned char c);
    static bool is_space(unsigned char c);

private:
    Map m_entries;
    bool m_preserve = false;
};
