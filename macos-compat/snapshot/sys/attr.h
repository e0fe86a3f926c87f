// Stand-in for the bulk-attribute request types of macOS (the part of them
// that the snapshot listing uses).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t attrgroup_t;

#define ATTR_BIT_MAP_COUNT 5

struct attrlist {
    unsigned short bitmapcount;  // ATTR_BIT_MAP_COUNT
    uint16_t reserved;
    attrgroup_t commonattr;
    attrgroup_t volattr;
    attrgroup_t dirattr;
    attrgroup_t fileattr;
    attrgroup_t forkattr;
};

typedef struct attribute_set {
    attrgroup_t commonattr;
    attrgroup_t volattr;
    attrgroup_t dirattr;
    attrgroup_t fileattr;
    attrgroup_t forkattr;
} attribute_set_t;

typedef struct attrreference {
    int32_t attr_dataoffset;  // from the start of this reference
    uint32_t attr_length;     // including the terminating zero of a text
} attrreference_t;

#define ATTR_CMN_NAME 0x00000001u
#define ATTR_CMN_OBJTYPE 0x00000008u
#define ATTR_CMN_ERROR 0x20000000u
#define ATTR_CMN_RETURNED_ATTRS 0x80000000u

// Object types reported by ATTR_CMN_OBJTYPE.
#define VREG 1
#define VDIR 2

#ifdef __cplusplus
}
#endif
