// Kernel objects of the stand-in: meta-class registry, reference counting
// and the container classes.
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSBoolean.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// One mutex guards all three maps. They are keyed by class name, so two classes with the same name
// share their counts.
struct Registry {
    std::mutex mutex;
    std::map<std::string, const OSMetaClass*> classes;
    std::map<std::string, int> instances;
    std::map<std::string, int> failures;  // allocations of a class still to refuse
};

Registry& registry() {
    // Creation on first use lets static meta-classes register from any source file, whatever order
    // the files are initialised in.
    static Registry* r = new Registry;  // outlives every static meta-class, also of unloaded modules
    return *r;
}

}  // namespace

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* superClass, unsigned int classSize, Allocator alloc)
    : m_className(className), m_superClass(superClass), m_classSize(classSize), m_alloc(alloc) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A second class with the same name replaces the first in lookups.
    r.classes[className] = this;
}

OSMetaClass::~OSMetaClass() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.classes.find(m_className);
    // The entry is erased only if it still points here; otherwise destroying a replaced meta-class
    // would unregister the one that took its name.
    if (it != r.classes.end() && it->second == this) {
        r.classes.erase(it);
    }
}

// The lock covers only the failure check and is dropped before the allocator runs. The constructor
// calls instanceConstructed, which takes the same non-recursive mutex, so holding it would
// deadlock.
OSObject* OSMetaClass::alloc() const {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.failures.find(m_className);
        if (it != r.failures.end() && it->second > 0) {
            --it->second;
            return nullptr;  // the kernel is out of memory for this one
        }
    }
    // Classes defined as abstract have no allocator and yield null.
    return m_alloc != nullptr ? m_alloc() : nullptr;
}

namespace iokit_host {

// Sets the number of refusals rather than adding to it: after a count of 2, two alloc calls return
// null and the third goes through; 0 lifts the fault. Factories such as withCapacity use new
// directly and are not affected.
void failAllocations(const char* className, int count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failures[className] = count;
}

}  // namespace iokit_host

// The walk starts at the class itself, so a class counts as its own subclass. Meta-classes are
// compared by address, not by name.
bool OSMetaClass::isSubclassOf(const OSMetaClass* other) const {
    for (const OSMetaClass* m = this; m != nullptr; m = m->m_superClass) {
        if (m == other) {
            return true;
        }
    }
    return false;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* className) {
    if (className == nullptr) {
        return nullptr;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.classes.find(className);
    return it != r.classes.end() ? it->second : nullptr;
}

OSObject* OSMetaClass::allocClassWithName(const char* className) {
    // The lookup has released the registry lock by the time it returns, so alloc can take it
    // again.
    const OSMetaClass* meta = getMetaClassWithName(className);
    return meta != nullptr ? meta->alloc() : nullptr;
}

int OSMetaClass::getInstanceCount(const char* className) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.instances.find(className);
    return it != r.instances.end() ? it->second : 0;
}

void OSMetaClass::instanceConstructed(const OSMetaClass* meta, int delta) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Each constructor in a chain built with the non-abstract macro reports itself, so an object
    // of a derived class is also counted under such a base class. OSObject itself does not count.
    r.instances[meta->getClassName()] += delta;
}

// The null superclass ends the walk in isSubclassOf, and the null allocator means a plain OSObject
// cannot be created by name.
const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, sizeof(OSObject), nullptr);
const OSMetaClass* const OSObject::metaClass = &OSObject::gMetaClass;
const OSMetaClass* OSObject::getMetaClass() const { return &gMetaClass; }
OSObject::OSObject() = default;
OSObject::~OSObject() = default;

// Relaxed order is enough because the caller already holds a reference, so the object cannot go
// away meanwhile.
void OSObject::retain() const { m_retainCount.fetch_add(1, std::memory_order_relaxed); }

void OSObject::release() const {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes writes by other holders visible before the object is freed.
    if (m_retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const_cast<OSObject*>(this)->free();
    }
}

int OSObject::getRetainCount() const { return m_retainCount.load(std::memory_order_relaxed); }
bool OSObject::init() { return true; }
// Overrides release their own storage and then call this last, because the object is gone
// afterwards. The virtual destructor runs the derived ones too, which lowers the instance counts.
void OSObject::free() { delete this; }

OSDefineMetaClassAndStructors(OSString, OSObject)

OSString* OSString::withCString(const char* text) {
    OSString* s = new OSString;
    // Null text is treated as empty: the length is 0 and one byte is allocated for the terminator.
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    s->m_text = static_cast<char*>(std::malloc(n + 1));
    // Keeps memcpy from being called with a null source.
    if (n > 0) {
        std::memcpy(s->m_text, text, n);
    }
    s->m_text[n] = 0;
    s->m_length = static_cast<unsigned int>(n);
    return s;
}

bool OSString::isEqualTo(const char* text) const { return text != nullptr && std::strcmp(m_text, text) == 0; }

void OSString::free() {
    std::free(m_text);
    m_text = nullptr;
    OSObject::free();
}

OSDefineMetaClassAndStructors(OSNumber, OSObject)

OSNumber* OSNumber::withNumber(unsigned long long value, unsigned int numberOfBits) {
    OSNumber* n = new OSNumber;
    n->m_bits = numberOfBits;
    // Shifting a 64-bit value by 64 is undefined, so full width skips the mask. With 8 bits the
    // mask is 0xFF and 0x1FF is stored as 0xFF; with 0 bits the value becomes 0.
    n->m_value = numberOfBits >= 64 ? value : value & ((1ULL << numberOfBits) - 1);
    return n;
}

OSDefineMetaClassAndStructors(OSBoolean, OSObject)

OSBoolean* OSBoolean::withBoolean(bool value) {
    // Each call makes a new object owned by the caller, so two true values have different
    // addresses and must be compared by value.
    OSBoolean* b = new OSBoolean;
    b->m_value = value;
    return b;
}

OSDefineMetaClassAndStructors(OSArray, OSObject)

OSArray* OSArray::withCapacity(unsigned int capacity) {
    OSArray* a = new OSArray;
    if (!a->grow(capacity == 0 ? 1 : capacity)) {
        // Releasing the only reference runs free, which copes with an array that has no storage
        // yet.
        a->release();
        return nullptr;
    }
    return a;
}

bool OSArray::grow(unsigned int need) {
    if (need <= m_capacity) {
        return true;
    }
    unsigned int cap = m_capacity == 0 ? need : m_capacity;
    // Doubling keeps repeated appends cheap: from 4 slots, a need of 9 goes through 8 to 16. A
    // first allocation takes exactly what is asked for.
    while (cap < need) {
        cap *= 2;
    }
    // realloc keeps the old block when it fails, so the result goes to a local first and the array
    // stays usable.
    auto* items = static_cast<const OSMetaClassBase**>(std::realloc(m_items, sizeof(*m_items) * cap));
    if (items == nullptr) {
        return false;
    }
    m_items = items;
    m_capacity = cap;
    return true;
}

bool OSArray::setObject(const OSMetaClassBase* object) { return setObject(m_count, object); }

bool OSArray::setObject(unsigned int index, const OSMetaClassBase* object) {
    // An index equal to the count appends; a larger one would leave a gap and is refused. All
    // checks come before the retain, so a failed call takes no reference.
    if (object == nullptr || index > m_count || !grow(m_count + 1)) {
        return false;
    }
    // Inserts rather than replaces: with 3 objects and index 1, the last two move up one slot.
    std::memmove(m_items + index + 1, m_items + index, sizeof(*m_items) * (m_count - index));
    object->retain();
    m_items[index] = object;
    ++m_count;
    return true;
}

OSObject* OSArray::getObject(unsigned int index) const {
    // The pointer is borrowed: no reference is added, so a caller that keeps it must retain it.
    return index < m_count ? const_cast<OSObject*>(static_cast<const OSObject*>(m_items[index])) : nullptr;
}

void OSArray::removeObject(unsigned int index) {
    if (index >= m_count) {
        return;
    }
    const OSMetaClassBase* object = m_items[index];
    std::memmove(m_items + index, m_items + index + 1, sizeof(*m_items) * (m_count - index - 1));
    --m_count;
    // The release comes last because it may destroy the object, and by then the array no longer
    // refers to it.
    object->release();
}

unsigned int OSArray::getNextIndexOfObject(const OSMetaClassBase* object, unsigned int start) const {
    for (unsigned int i = start; i < m_count; ++i) {
        // Compares addresses, so an equal but separate object is not found.
        if (m_items[i] == object) {
            return i;
        }
    }
    return static_cast<unsigned int>(-1);
}

void OSArray::flushCollection() {
    // Removing from the end means no elements have to be moved.
    while (m_count > 0) {
        removeObject(m_count - 1);
    }
}

void OSArray::free() {
    flushCollection();
    std::free(m_items);
    m_items = nullptr;
    OSObject::free();
}

OSDefineMetaClassAndStructors(OSDictionary, OSObject)

OSDictionary* OSDictionary::withCapacity(unsigned int capacity) {
    OSDictionary* d = new OSDictionary;
    // At least one slot is needed because setObject grows by doubling, and doubling 0 would stay
    // at 0.
    d->m_capacity = capacity == 0 ? 1 : capacity;
    d->m_entries = static_cast<Entry*>(std::calloc(d->m_capacity, sizeof(Entry)));
    if (d->m_entries == nullptr) {
        d->release();
        return nullptr;
    }
    return d;
}

bool OSDictionary::setObject(const char* key, const OSMetaClassBase* object) {
    if (key == nullptr || object == nullptr) {
        return false;
    }
    // The new value is retained before the old one is released; if both are the same object with a
    // single reference, the other order would free it.
    object->retain();
    for (unsigned int i = 0; i < m_count; ++i) {
        if (std::strcmp(m_entries[i].key, key) == 0) {
            m_entries[i].value->release();
            m_entries[i].value = object;
            return true;
        }
    }
    if (m_count == m_capacity) {
        auto* grown = static_cast<Entry*>(std::realloc(m_entries, sizeof(Entry) * m_capacity * 2));
        if (grown == nullptr) {
            // Gives back the reference taken above, so a failed call leaves the object's count and
            // the dictionary unchanged.
            object->release();
            return false;
        }
        m_entries = grown;
        m_capacity *= 2;
    }
    // The dictionary keeps its own copy of the key, so the caller's text may go away.
    m_entries[m_count].key = strdup(key);
    m_entries[m_count].value = object;
    ++m_count;
    return true;
}

OSObject* OSDictionary::getObject(const char* key) const {
    // A null key skips the loop and gives null. The search is linear, and the value found is
    // borrowed, not retained.
    for (unsigned int i = 0; key != nullptr && i < m_count; ++i) {
        if (std::strcmp(m_entries[i].key, key) == 0) {
            return const_cast<OSObject*>(static_cast<const OSObject*>(m_entries[i].value));
        }
    }
    return nullptr;
}

void OSDictionary::removeObject(const char* key) {
    for (unsigned int i = 0; key != nullptr && i < m_count; ++i) {
        if (std::strcmp(m_entries[i].key, key) == 0) {
            std::free(m_entries[i].key);
            // The value must be read before the move overwrites its slot. Later entries then shift
            // down by one, so code walking by position must not advance after a removal.
            const OSMetaClassBase* value = m_entries[i].value;
            std::memmove(m_entries + i, m_entries + i + 1, sizeof(Entry) * (m_count - i - 1));
            --m_count;
            value->release();
            return;
        }
    }
}

const char* OSDictionary::getKeyAt(unsigned int index) const {
    // The pointer belongs to the dictionary and ends with its entry.
    return index < m_count ? m_entries[index].key : nullptr;
}

OSObject* OSDictionary::getObjectAt(unsigned int index) const {
    return index < m_count ? const_cast<OSObject*>(static_cast<const OSObject*>(m_entries[index].value)) : nullptr;
}

void OSDictionary::free() {
    while (m_count > 0) {
        // The count drops before the value is released, so the entry is already outside the valid
        // range when its object may be destroyed.
        --m_count;
        std::free(m_entries[m_count].key);
        m_entries[m_count].value->release();
    }
    std::free(m_entries);
    m_entries = nullptr;
    OSObject::free();
}
