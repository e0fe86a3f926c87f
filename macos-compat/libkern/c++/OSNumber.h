/*
 * Wraps an unsigned integer with its bit width; withNumber cuts the value to that width before
 * storing it.
 */
#pragma once

#include <libkern/c++/OSObject.h>

class OSNumber : public OSObject {
    OSDeclareDefaultStructors(OSNumber)
public:
    static OSNumber* withNumber(unsigned long long value, unsigned int numberOfBits);
    unsigned long long unsigned64BitValue() const { return m_value; }
    /* Keeps the low 32 bits, so 0x100000002 reads as 2. */
    unsigned int unsigned32BitValue() const { return static_cast<unsigned int>(m_value); }
    unsigned int numberOfBits() const { return m_bits; }

private:
    unsigned long long m_value = 0;
    unsigned int m_bits = 64;
};
