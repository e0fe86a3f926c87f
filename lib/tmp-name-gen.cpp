/*
 * Hands out eight-character names from one shared generator. The first getInstance call builds it:
 * the current time becomes the key, and the key shuffles a 256-byte permutation. Each getTmpName
 * call then advances that permutation under the mutex and encodes six fresh bytes as text.
 */
#include "lib/tmp-name-gen.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

std::mutex TmpNameGen::m_mutex;

TmpNameGen& TmpNameGen::getInstance() {
    static TmpNameGen* instance = new TmpNameGen;  // never destroyed before exit
    return *instance;
}

TmpNameGen::TmpNameGen() {
    memset(m_output, 0, sizeof(m_output));
    get_key(m_seed, sizeof(m_seed));
    rc4_init(m_permutation, reinterpret_cast<unsigned char*>(m_seed));
}

void TmpNameGen::get_key(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    memset(buffer, 0, size);
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    snprintf(buffer, size, "%lu-%lu", static_cast<unsigned long>(tv.tv_sec), static_cast<unsigned long>(tv.tv_usec));
}

void TmpNameGen::rc4_init(unsigned char* state, unsigned char* key) {
    for (int i = 0; i < STATE_SIZE; ++i) {
        state[i] = static_cast<unsigned char>(i);
    }
    if (key[0] == 0) {
        std::random_device device("/dev/urandom");
        std::mt19937 generator(device());
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < KEY_SIZE; ++i) {
            key[i] = static_cast<unsigned char>(byte(generator));
        }
    }
    unsigned j = 0;
    for (int i = 0; i < STATE_SIZE; ++i) {
        // Key and state have equal length, so i indexes both without a modulo; the zero padding
        // after the time text adds nothing to j.
        j = (j + state[i] + key[i]) & 0xff;
        std::swap(state[i], state[j]);
    }
}

void TmpNameGen::rc4_randomize(unsigned char* state, unsigned char* output, int count) {
    // The swaps stay in state between calls, so the output moves on even though i and j restart at
    // 0.
    unsigned i = 0;
    unsigned j = 0;
    for (int n = 0; n < count; ++n) {
        i = (i + 1) & 0xff;
        j = (j + state[i]) & 0xff;
        std::swap(state[i], state[j]);
        output[n] = state[(state[i] + state[j]) & 0xff];
    }
}

std::string TmpNameGen::encode(const unsigned char* b) {
    std::string name(NAME_LENGTH, '0');
    for (int group = 0; group < 2; ++group) {
        const unsigned char* p = b + 3 * group;
        char* out = name.data() + 4 * group;
        // Three bytes make four 6-bit indexes: FF 00 00 gives 63, 48, 0, 0, which is "_M00".
        out[0] = ALPHABET[p[0] >> 2];
        out[1] = ALPHABET[((p[0] & 3) << 4) | (p[1] >> 4)];
        out[2] = ALPHABET[((p[1] & 15) << 2) | (p[2] >> 6)];
        out[3] = ALPHABET[p[2] & 63];
    }
    return name;
}

std::string TmpNameGen::getTmpName() {
    // Held through encode as well, because the text is built from the shared m_output.
    std::lock_guard lock(m_mutex);
    rc4_randomize(m_permutation, m_output, OUTPUT_SIZE);
    return encode(m_output);
}

std::string TmpNameGen::getTmpPath(const std::string& prefix) { return prefix + "-" + getTmpName(); }
