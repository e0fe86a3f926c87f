// Short unique names for temporary files: eight characters of
// [0-9a-zA-Z-_] drawn from an RC4 keystream seeded with the time of first use.
//
// The names are unique within a process but predictable: create files with
// them exclusively (O_CREAT | O_EXCL) or inside a private folder.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

class TmpNameGen {
public:
    static constexpr int STATE_SIZE = 256;
    static constexpr int KEY_SIZE = 256;
    static constexpr int OUTPUT_SIZE = 6;
    static constexpr int NAME_LENGTH = 8;
    static constexpr const char* ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

    static TmpNameGen& getInstance();

    // Seeds the state from the current time. Only getInstance uses it here.
    TmpNameGen();
    TmpNameGen(const TmpNameGen&) = delete;
    TmpNameGen& operator=(const TmpNameGen&) = delete;

    std::string getTmpName();
    // prefix + "-" + getTmpName()
    std::string getTmpPath(const std::string& prefix);

    // Writes "<seconds>-<microseconds>" of the current time into a zeroed buffer.
    static void get_key(char* buffer, size_t size);
    // RC4 key schedule over a 256-byte key; an empty key (first byte 0) is
    // first filled with random bytes.
    static void rc4_init(unsigned char* state, unsigned char* key);
    // `count` keystream bytes, starting afresh with i = j = 0 on the given state.
    static void rc4_randomize(unsigned char* state, unsigned char* output, int count);
    // Packs six bytes into eight names characters, most significant bits first.
    static std::string encode(const unsigned char* bytes);

private:
    unsigned char m_permutation[STATE_SIZE];
    char m_seed[KEY_SIZE];
    unsigned char m_output[OUTPUT_SIZE];

    static std::mutex m_mutex;
};
