/*
 * Holds a private NUL-terminated copy of a text with its length, made by withCString and freed
 * with the object.
 */
#pragma once

#include <libkern/c++/OSObject.h>

class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString)
public:
    static OSString* withCString(const char* text);
    /* The pointer is valid only while the string object lives. */
    const char* getCStringNoCopy() const { return m_text; }
    unsigned int getLength() const { return m_length; }
    bool isEqualTo(const char* text) const;
    void free() override;

private:
    char* m_text = nullptr;
    unsigned int m_length = 0;
};

typedef OSString OSSymbol;
