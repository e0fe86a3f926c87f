#pragma once

#include <libkern/c++/OSObject.h>

class OSBoolean : public OSObject {
    OSDeclareDefaultStructors(OSBoolean)
public:
    static OSBoolean *withBoolean(bool value);
    bool isTrue() const { return value_; }
    bool getValue() const { return value_; }

private:
    bool value_ = false;
};
