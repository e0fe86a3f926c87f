// The root of kernel objects: a reference count that frees the object when
// the last reference goes, and the meta-class of its class.
#pragma once

#include <libkern/OSTypes.h>
#include <libkern/c++/OSMetaClass.h>

#include <atomic>

class OSMetaClassBase {
public:
    virtual const OSMetaClass* getMetaClass() const = 0;
    virtual void retain() const = 0;
    virtual void release() const = 0;

    template <class T, class U>
    static T* safeMetaCast(U* inst) {
        if (inst == nullptr || !inst->getMetaClass()->isSubclassOf(&T::gMetaClass)) {
            return nullptr;
        }
        return static_cast<T*>(const_cast<OSMetaClassBase*>(static_cast<const OSMetaClassBase*>(inst)));
    }

protected:
    virtual ~OSMetaClassBase() = default;
};

class OSObject : public OSMetaClassBase {
public:
    static const OSMetaClass gMetaClass;
    static const OSMetaClass* const metaClass;
    const OSMetaClass* getMetaClass() const override;

    void retain() const override;
    void release() const override;
    int getRetainCount() const;

    virtual bool init();
    // Called when the last reference goes: frees what init made, then the object.
    virtual void free();

protected:
    OSObject();
    ~OSObject() override;

private:
    mutable std::atomic<int> m_retainCount{1};
};

// Releases and clears a pointer when it is set.
#define OSSafeReleaseNULL(inst) \
    do {                        \
        if (inst) {             \
            (inst)->release();  \
        }                       \
        (inst) = nullptr;       \
    } while (0)
