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

struct Registry {
    std::mutex mutex;
    std::map<std::string, const OSMetaClass *> classes;
    std::map<std::string, int> instances;
    std::map<std::string, int> failures;  // allocations of a class still to refuse
};

Registry &registry()
{
    static Registry *r = new Registry;  // outlives every static meta-class, also of unloaded modules
    return *r;
}

}  // namespace

OSMetaClass::OSMetaClass(const char *className, const OSMetaClass *superClass, unsigned int classSize, Allocator alloc)
    : className_(className), superClass_(superClass), classSize_(classSize), alloc_(alloc)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.classes[className] = this;
}

OSMetaClass::~OSMetaClass()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.classes.find(className_);
    if (it != r.classes.end() && it->second == this) {
        r.classes.erase(it);
    }
}

OSObject *OSMetaClass::alloc() const
{
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.failures.find(className_);
        if (it != r.failures.end() && it->second > 0) {
            --it->second;
            return nullptr;  // the kernel is out of memory for this one
        }
    }
    return alloc_ != nullptr ? alloc_() : nullptr;
}

namespace iokit_host {

void failAllocations(const char *className, int count)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failures[className] = count;
}

}  // namespace iokit_host

bool OSMetaClass::isSubclassOf(const OSMetaClass *other) const
{
    for (const OSMetaClass *m = this; m != nullptr; m = m->superClass_) {
        if (m == other) {
            return true;
        }
    }
    return false;
}

const OSMetaClass *OSMetaClass::getMetaClassWithName(const char *className)
{
    if (className == nullptr) {
        return nullptr;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.classes.find(className);
    return it != r.classes.end() ? it->second : nullptr;
}

OSObject *OSMetaClass::allocClassWithName(const char *className)
{
    const OSMetaClass *meta = getMetaClassWithName(className);
    return meta != nullptr ? meta->alloc() : nullptr;
}

int OSMetaClass::getInstanceCount(const char *className)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.instances.find(className);
    return it != r.instances.end() ? it->second : 0;
}

void OSMetaClass::instanceConstructed(const OSMetaClass *meta, int delta)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.instances[meta->getClassName()] += delta;
}

const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, sizeof(OSObject), nullptr);
const OSMetaClass *const OSObject::metaClass = &OSObject::gMetaClass;
const OSMetaClass *OSObject::getMetaClass() const { return &gMetaClass; }
OSObject::OSObject() = default;
OSObject::~OSObject() = default;

void OSObject::retain() const { retainCount_.fetch_add(1, std::memory_order_relaxed); }

void OSObject::release() const
{
    if (retainCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const_cast<OSObject *>(this)->free();
    }
}

int OSObject::getRetainCount() const { return retainCount_.load(std::memory_order_relaxed); }
bool OSObject::init() { return true; }
void OSObject::free() { delete this; }

OSDefineMetaClassAndStructors(OSString, OSObject)

OSString *OSString::withCString(const char *text)
{
    OSString *s = new OSString;
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    s->text_ = static_cast<char *>(std::malloc(n + 1));
    if (n > 0) {
        std::memcpy(s->text_, text, n);
    }
    s->text_[n] = 0;
    s->length_ = static_cast<unsigned int>(n);
    return s;
}

bool OSString::isEqualTo(const char *text) const { return text != nullptr && std::strcmp(text_, text) == 0; }

void OSString::free()
{
    std::free(text_);
    text_ = nullptr;
    OSObject::free();
}

OSDefineMetaClassAndStructors(OSNumber, OSObject)

OSNumber *OSNumber::withNumber(unsigned long long value, unsigned int numberOfBits)
{
    OSNumber *n = new OSNumber;
    n->bits_ = numberOfBits;
    n->value_ = numberOfBits >= 64 ? value : value & ((1ULL << numberOfBits) - 1);
    return n;
}

OSDefineMetaClassAndStructors(OSBoolean, OSObject)

OSBoolean *OSBoolean::withBoolean(bool value)
{
    OSBoolean *b = new OSBoolean;
    b->value_ = value;
    return b;
}

OSDefineMetaClassAndStructors(OSArray, OSObject)

OSArray *OSArray::withCapacity(unsigned int capacity)
{
    OSArray *a = new OSArray;
    if (!a->grow(capacity == 0 ? 1 : capacity)) {
        a->release();
        return nullptr;
    }
    return a;
}

bool OSArray::grow(unsigned int need)
{
    if (need <= capacity_) {
        return true;
    }
    unsigned int cap = capacity_ == 0 ? need : capacity_;
    while (cap < need) {
        cap *= 2;
    }
    auto *items = static_cast<const OSMetaClassBase **>(std::realloc(items_, sizeof(*items_) * cap));
    if (items == nullptr) {
        return false;
    }
    items_ = items;
    capacity_ = cap;
    return true;
}

bool OSArray::setObject(const OSMetaClassBase *object) { return setObject(count_, object); }

bool OSArray::setObject(unsigned int index, const OSMetaClassBase *object)
{
    if (object == nullptr || index > count_ || !grow(count_ + 1)) {
        return false;
    }
    std::memmove(items_ + index + 1, items_ + index, sizeof(*items_) * (count_ - index));
    object->retain();
    items_[index] = object;
    ++count_;
    return true;
}

OSObject *OSArray::getObject(unsigned int index) const
{
    return index < count_ ? const_cast<OSObject *>(static_cast<const OSObject *>(items_[index])) : nullptr;
}

void OSArray::removeObject(unsigned int index)
{
    if (index >= count_) {
        return;
    }
    const OSMetaClassBase *object = items_[index];
    std::memmove(items_ + index, items_ + index + 1, sizeof(*items_) * (count_ - index - 1));
    --count_;
    object->release();
}

unsigned int OSArray::getNextIndexOfObject(const OSMetaClassBase *object, unsigned int start) const
{
    for (unsigned int i = start; i < count_; ++i) {
        if (items_[i] == object) {
            return i;
        }
    }
    return static_cast<unsigned int>(-1);
}

void OSArray::flushCollection()
{
    while (count_ > 0) {
        removeObject(count_ - 1);
    }
}

void OSArray::free()
{
    flushCollection();
    std::free(items_);
    items_ = nullptr;
    OSObject::free();
}

OSDefineMetaClassAndStructors(OSDictionary, OSObject)

OSDictionary *OSDictionary::withCapacity(unsigned int capacity)
{
    OSDictionary *d = new OSDictionary;
    d->capacity_ = capacity == 0 ? 1 : capacity;
    d->entries_ = static_cast<Entry *>(std::calloc(d->capacity_, sizeof(Entry)));
    if (d->entries_ == nullptr) {
        d->release();
        return nullptr;
    }
    return d;
}

bool OSDictionary::setObject(const char *key, const OSMetaClassBase *object)
{
    if (key == nullptr || object == nullptr) {
        return false;
    }
    object->retain();
    for (unsigned int i = 0; i < count_; ++i) {
        if (std::strcmp(entries_[i].key, key) == 0) {
            entries_[i].value->release();
            entries_[i].value = object;
            return true;
        }
    }
    if (count_ == capacity_) {
        auto *grown = static_cast<Entry *>(std::realloc(entries_, sizeof(Entry) * capacity_ * 2));
        if (grown == nullptr) {
            object->release();
            return false;
        }
        entries_ = grown;
        capacity_ *= 2;
    }
    entries_[count_].key = strdup(key);
    entries_[count_].value = object;
    ++count_;
    return true;
}

OSObject *OSDictionary::getObject(const char *key) const
{
    for (unsigned int i = 0; key != nullptr && i < count_; ++i) {
        if (std::strcmp(entries_[i].key, key) == 0) {
            return const_cast<OSObject *>(static_cast<const OSObject *>(entries_[i].value));
        }
    }
    return nullptr;
}

void OSDictionary::removeObject(const char *key)
{
    for (unsigned int i = 0; key != nullptr && i < count_; ++i) {
        if (std::strcmp(entries_[i].key, key) == 0) {
            std::free(entries_[i].key);
            const OSMetaClassBase *value = entries_[i].value;
            std::memmove(entries_ + i, entries_ + i + 1, sizeof(Entry) * (count_ - i - 1));
            --count_;
            value->release();
            return;
        }
    }
}

const char *OSDictionary::getKeyAt(unsigned int index) const { return index < count_ ? entries_[index].key : nullptr; }

OSObject *OSDictionary::getObjectAt(unsigned int index) const
{
    return index < count_ ? const_cast<OSObject *>(static_cast<const OSObject *>(entries_[index].value)) : nullptr;
}

void OSDictionary::free()
{
    while (count_ > 0) {
        --count_;
        std::free(entries_[count_].key);
        entries_[count_].value->release();
    }
    std::free(entries_);
    entries_ = nullptr;
    OSObject::free();
}
