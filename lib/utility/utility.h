// Helpers shared by the three programs: Base64, random text, AES-128-GCM in
// the packed layout (nonce 12 | ciphertext | tag 16), MD5, platform names,
// placeholders, JSON files, the device-UUID file and a millisecond sleep.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

extern const std::string base64_chars;

std::string EncodeBase64(const unsigned char* bytes, unsigned int length);
std::string DecodeBase64(const std::string& text);
// New zero-terminated buffer of 3072 bytes (free() it); nullptr without input.
char* SzBase64EncBuf(const unsigned char* bytes, int length, bool stopAtZero);
char* SzBase64EncBuffer(const unsigned char* bytes, int length);
char* SzBase64EncOneLine(const unsigned char* bytes, int length);
// Decodes into out (capacity *outLength); *outLength receives the bytes
// written. True only when the whole text was consumed.
bool EncBase64Dec(const char* text, int textLength, unsigned char* out, int* outLength);

// count characters from "0123456789abcdef", drawn from /dev/urandom.
std::string randomString(size_t count);

bool EncryptAesGcm128(const std::string& key, const std::string& plaintext, std::string& packed);
bool DecryptAesGcm128(const std::string& key, const std::string& packed, std::string& plaintext);
bool DecryptAesGcm128(const std::string& key, const std::string& nonce, const std::string& ciphertext,
                      const std::string& tag, std::string& plaintext);
void logSslErrMsg();

std::string HashMD5(const unsigned char* bytes, size_t length, bool hex);
std::string HashMD5(const std::string& text);
std::string HashFileMD5(const std::string& path);
std::string HashFileMD5WithIntervals(const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

// 0 none, 1 Windows, 2 Linux, 3 Mac, 4 Halvex.
int osNameToPlatformType(const std::string& osName);
std::string GetBaseOsType(const std::string& osName);
std::string GetInstallerExtension(const std::string& osName);
std::string GetDistroInstallerExtension(const std::string& osName);
// Build number modulo 10000, four digits; std::stoll's errors pass through.
std::string GetAgentHalvex7CompatibleBuildNumber(const std::string& build);

int SetFdCloexecFlag(int fd, bool on);
uint32_t ipv4ToUint32(const std::string& text);
std::string formatPlaceholder(const std::string& text, const std::function<std::string(const std::string&)>& fn);

bool readJson(const std::string& path, Json::Value& out);
void writeJson(const std::string& path, const Json::Value& value);
bool readConfigUuid(const std::string& path, const std::string& expectedMac, std::string& out);
void writeConfigUuid(const std::string& path, const std::string& mac);
std::string readConfigFile(const std::string& path);
std::string filterBadWordFromString(const std::string& text);

namespace FieldKeep {
void sleep(int milliseconds);
}

// Environment variable holding the 4-byte scrambler key of SyncPassEnc /
// SyncPassDec; without it both fail (empty output).
constexpr const char* kSyncPassKeyEnv = "STOWMERE_SYNCPASS_KEY";
void SyncPassEnc(const std::string& text, std::string& out);
void SyncPassDec(const std::string& text, std::string& out);
