/*
 * Reads and writes key=value text files through an in-memory map. read hands each line to parse,
 * which reports an entry, a line to ignore or an error; an error clears the map and ends the read.
 * Entries add to what the map already holds, and a repeated key takes the last value. With
 * m_preserve set, quotes stay part of the value and write puts values out as they are.
 */
#include "core/lib/log/config.h"

#include <cstdio>
#include <sstream>

Config::Config(const std::string& path) { read(path); }

bool Config::is_key_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Bytes from 128 up pass, so UTF-8 text is accepted; tabs and other control characters are not.
bool Config::is_value_char(unsigned char c) { return c >= 32 && c != 127; }

bool Config::is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

int Config::read(const std::string& path) {
    if (path.empty()) {
        return -1;
    }
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        return -1;
    }
    int result = 0;
    char buffer[LINE_BUFFER_SIZE];
    std::string key;
    std::string value;
    while (fgets(buffer, sizeof(buffer), fp) != nullptr) {
        int rc = parse(buffer, static_cast<int>(sizeof(buffer)), key, value);
        if (rc == PARSE_ENTRY) {
            m_entries[key] = value;
        } else if (rc == PARSE_MALFORMED) {
            m_entries.clear();
            result = -1;
            break;
        }
    }
    fclose(fp);
    return result;
}

int Config::parse(char* line, int /*length*/, std::string& key, std::string& value) const {
    auto uc = [](char c) { return static_cast<unsigned char>(c); };
    char* p = line;
    while (*p != '\0' && is_space(uc(*p))) {
        ++p;
    }
    char* keyBegin = p;
    while (*p != '\0' && is_key_char(uc(*p))) {
        ++p;
    }
    // keyEnd may point at the '=' that is tested later, so the terminating zeros are written only
    // once the whole line has been accepted.
    char* keyEnd = p;
    if (*p == '\0' || *p == '#') {
        return PARSE_IGNORE;
    }
    while (*p != '\0' && is_space(uc(*p))) {
        ++p;
    }
    if (*p != '=') {
        return PARSE_MALFORMED;
    }
    ++p;
    while (*p != '\0' && is_space(uc(*p))) {
        ++p;
    }
    // An empty value has to be quoted: key="" is an entry, while key= is malformed.
    if (*p == '\0') {
        return PARSE_MALFORMED;
    }
    char quote = '\0';
    char* valueBegin;
    char* valueEnd;
    if (*p == '"' || *p == '\'') {
        quote = *p;
        ++p;
        valueBegin = p;
        while (*p != '\0' && *p != quote && is_value_char(uc(*p))) {
            ++p;
        }
        if (*p != quote) {
            return PARSE_MALFORMED;
        }
        valueEnd = p;
        ++p;
    } else {
        valueBegin = p;
        // A '#' inside an unquoted value belongs to it: a=b#c gives b#c, while a=b #c gives b.
        while (*p != '\0' && *p != ' ' && is_value_char(uc(*p))) {
            ++p;
        }
        valueEnd = p;
    }
    while (*p != '\0' && is_space(uc(*p))) {
        ++p;
    }
    // Only a comment may follow the value, so an unquoted a=b c is malformed.
    if (*p != '\0' && *p != '#') {
        return PARSE_MALFORMED;
    }
    *keyEnd = '\0';
    *valueEnd = '\0';
    key.assign(keyBegin);
    if (quote != '\0' && m_preserve) {
        value.assign(1, quote);
        value.append(valueBegin);
        value.push_back(quote);
    } else {
        value.assign(valueBegin);
    }
    return PARSE_ENTRY;
}

int Config::write(const std::string& path) const {
    if (path.empty()) {
        return -1;
    }
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr) {
        return -1;
    }
    for (const auto& [key, value] : m_entries) {
        const char* quote = "";
        // Picks a quote character that the value does not contain: say "hi" is written in single
        // quotes.
        if (!m_preserve) {
            if (value.find('"') == std::string::npos) {
                quote = "\"";
            } else if (value.find('\'') == std::string::npos) {
                quote = "'";
            }
        }
        fprintf(fp, "%s=%s%s%s\n", key.c_str(), quote, value.c_str(), quote);
    }
    fclose(fp);
    return 0;
}

int Config::get_int(const std::string& key) {
    // Indexing the map adds an empty entry for a missing key, which is why this method is not
    // const; get_bool does the same.
    std::istringstream in(m_entries[key]);
    // Like a stream extraction: 0 when nothing numeric, clamped on overflow.
    int result = 0;
    in >> result;
    return result;
}

bool Config::get_bool(const std::string& key) { return m_entries[key] == "true"; }
