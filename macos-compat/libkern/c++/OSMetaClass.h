// Run-time type information of kernel objects: one meta-class per class,
// registered by name so that a class can be created from its name (the
// personality of a kernel extension names its main class this way).
#pragma once

#include <libkern/OSTypes.h>

class OSObject;

class OSMetaClass {
public:
    typedef OSObject* (*Allocator)();

    OSMetaClass(const char* className, const OSMetaClass* superClass, unsigned int classSize, Allocator alloc);
    ~OSMetaClass();
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return m_className; }
    const OSMetaClass* getSuperClass() const { return m_superClass; }
    unsigned int getClassSize() const { return m_classSize; }
    // A new instance with a retain count of 1, not yet initialised.
    OSObject* alloc() const;
    bool isSubclassOf(const OSMetaClass* other) const;

    // The factory by class name: null when no loaded code defines the class.
    static const OSMetaClass* getMetaClassWithName(const char* className);
    static OSObject* allocClassWithName(const char* className);
    // Live instances of classes, for leak checks of the simulated kernel.
    static int getInstanceCount(const char* className);
    static void instanceConstructed(const OSMetaClass* meta, int delta);

private:
    const char* m_className;
    const OSMetaClass* m_superClass;
    unsigned int m_classSize;
    Allocator m_alloc;
};

// In a class body: the meta-class and the constructor and destructor that
// OSDefineMetaClassAndStructors defines.
#define OSDeclareDefaultStructors(className)          \
public:                                               \
    static const OSMetaClass gMetaClass;              \
    static const OSMetaClass* const metaClass;        \
    const OSMetaClass* getMetaClass() const override; \
    className();                                      \
                                                      \
protected:                                            \
    ~className() override;                            \
                                                      \
private:

#define OSDefineMetaClassAndStructors(className, superclassName)                                        \
    static OSObject* className##_osAlloc() { return new className; }                                    \
    const OSMetaClass className::gMetaClass(#className, &superclassName::gMetaClass, sizeof(className), \
                                            className##_osAlloc);                                       \
    [[maybe_unused]] const OSMetaClass* const className::metaClass = &className::gMetaClass;            \
    const OSMetaClass* className::getMetaClass() const { return &className::gMetaClass; }               \
    className::className() : superclassName() { OSMetaClass::instanceConstructed(&gMetaClass, 1); }     \
    className::~className() { OSMetaClass::instanceConstructed(&gMetaClass, -1); }

#define OSTypeID(type) (&type::gMetaClass)
// The object as the given class, or null when it is not one.
#define OSDynamicCast(type, inst) (OSMetaClassBase::safeMetaCast<type>(inst))

// For a class that cannot be instantiated itself (it has pure virtual operations).
#define OSDefineMetaClassAndAbstractStructors(className, superclassName)                                          \
    const OSMetaClass className::gMetaClass(#className, &superclassName::gMetaClass, sizeof(className), nullptr); \
    [[maybe_unused]] const OSMetaClass* const className::metaClass = &className::gMetaClass;                      \
    const OSMetaClass* className::getMetaClass() const { return &className::gMetaClass; }                         \
    className::className() : superclassName() {}                                                                  \
    className::~className() {}
