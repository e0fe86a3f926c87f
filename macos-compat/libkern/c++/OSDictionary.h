#pragma once

#include <libkern/c++/OSObject.h>

class OSString;

// Objects by text key; holds one reference to each value.
class OSDictionary : public OSObject {
    OSDeclareDefaultStructors(OSDictionary)
public:
    static OSDictionary* withCapacity(unsigned int capacity);
    unsigned int getCount() const { return m_count; }
    bool setObject(const char* key, const OSMetaClassBase* object);
    OSObject* getObject(const char* key) const;
    void removeObject(const char* key);
    // Key and value at a position, for walking the dictionary.
    const char* getKeyAt(unsigned int index) const;
    OSObject* getObjectAt(unsigned int index) const;
    void free() override;

private:
    struct Entry {
        char* key;
        const OSMetaClassBase* value;
    };
    Entry* m_entries = nullptr;
    unsigned int m_count = 0;
    unsigned int m_capacity = 0;
};
