/*
 * Wraps one bool as a reference-counted object, filled by withBoolean and read through two
 * equivalent getters.
 */
#pragma once

#include <libkern/c++/OSObject.h>

class OSBoolean : public OSObject {
    OSDeclareDefaultStructors(OSBoolean)
public:
    static OSBoolean* withBoolean(bool value);
    bool isTrue() const { return m_value; }
    bool getValue() const { return m_value; }

private:
    bool m_value = false;
};
