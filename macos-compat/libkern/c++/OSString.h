#pragma once

#include <libkern/c++/OSObject.h>

class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString)
public:
    static OSString *withCString(const char *text);
    const char *getCStringNoCopy() const { return text_; }
    unsigned int getLength() const { return length_; }
    bool isEqualTo(const char *text) const;
    void free() override;

private:
    char *text_ = nullptr;
    unsigned int length_ = 0;
};

typedef OSString OSSymbol;
