#pragma once

#include <libkern/c++/OSObject.h>

class OSNumber : public OSObject {
    OSDeclareDefaultStructors(OSNumber)
public:
    static OSNumber *withNumber(unsigned long long value, unsigned int numberOfBits);
    unsigned long long unsigned64BitValue() const { return value_; }
    unsigned int unsigned32BitValue() const { return static_cast<unsigned int>(value_); }
    unsigned int numberOfBits() const { return bits_; }

private:
    unsigned long long value_ = 0;
    unsigned int bits_ = 64;
};
