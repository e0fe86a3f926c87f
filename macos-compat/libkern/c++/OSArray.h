#pragma once

#include <libkern/c++/OSObject.h>

// An ordered list that holds one reference to each of its objects.
class OSArray : public OSObject {
    OSDeclareDefaultStructors(OSArray)
public:
    static OSArray* withCapacity(unsigned int capacity);
    unsigned int getCount() const { return m_count; }
    unsigned int getCapacity() const { return m_capacity; }
    // Appends and retains; false when memory runs out or the object is null.
    bool setObject(const OSMetaClassBase* object);
    bool setObject(unsigned int index, const OSMetaClassBase* object);
    OSObject* getObject(unsigned int index) const;
    // Releases the object at the index; later objects move up.
    void removeObject(unsigned int index);
    // Index of the object at or after start, or (unsigned) -1.
    unsigned int getNextIndexOfObject(const OSMetaClassBase* object, unsigned int start) const;
    void flushCollection();
    void free() override;

private:
    bool grow(unsigned int need);

    const OSMetaClassBase** m_items = nullptr;
    unsigned int m_count = 0;
    unsigned int m_capacity = 0;
};
