// Short secrets for the system database: AES-128-GCM with a key that lives
// in the keychain (generic password, service from getBundleID, account),
// stored as Base64 of nonce | ciphertext | tag.
#pragma once

#include <string>

class MacKeychainCipher {
public:
    MacKeychainCipher() = default;
    MacKeychainCipher(const std::string& service, const std::string& account);

    // 0 with the stored form, -1 on failure. Creates the key item when none exists.
    int encrypt(const std::string& plaintext, std::string& output);
    // 0 with the plaintext, -1 on failure (output untouched).
    int decrypt(const std::string& stored, std::string& output);
    // 0 when deleted or absent, -1 otherwise.
    int removeKey();

private:
    std::string m_service;
    std::string m_account;
};

// Empty plaintext gives an empty output and 0 without keychain access.
int encryptSecret(const std::string& plaintext, const std::string& keyName, std::string& output);
// Empty text on any failure.
std::string decryptSecret(const std::string& stored, const std::string& keyName);
