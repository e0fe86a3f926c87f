// The interface between recovery-daemon and the kernel extension: method
// numbers, the records that travel through them, and the limits. Used
// unchanged by both sides; little-endian and packed.
#pragma once

#include <stdint.h>

#define kStowmereMainClassName "com_tarvelon_stowmere_main_v2"
#define kStowmereUserClientClassName "com_tarvelon_stowmere_userclient_v2"
#define kStowmereBundleIdentifier "com.tarvelon.stowmerekext-v2"
#define kStowmereInterfaceVersion "1.7"

enum {
    FunctionIndexOpen = 0,
    FunctionIndexClose = 1,
    FunctionIndexGetCount = 2,
    FunctionIndexGetDeviceInfo = 3,
    FunctionIndexRemove = 4,
    FunctionIndexAdd = 5,
    FunctionIndexTest = 6,
    FunctionIndexGetLog = 7,
    FunctionIndexGetRequestLog = 8,
    FunctionIndexGetVersion = 9,
    FunctionIndexSetBlocking = 10,
    FunctionIndexGetBlocking = 11,
    FunctionIndexPopRequests = 12,
    FunctionIndexSetReadResponse = 13,
    FunctionIndexSetAllZeroSkip = 14,
    FunctionIndexSetDeviceDummy = 15,
    FunctionIndexSetUsedBitmap = 16,
    FunctionIndexSetWriteBlocking = 17,
    FunctionIndexGetWriteBlocking = 18,
    FunctionIndexSetCacheMaxNode = 19,
    FunctionIndexCount = 20,
};

enum {
    kStowmereNameSize = 96,
    kStowmereRequestHeaderSize = 28,
    kStowmereReadAnswerHeaderSize = 20,
    kStowmereBitmapHeaderSize = 4108,
    kStowmereBitmapIdOffset = 4096,
    kStowmereLogLineSize = 256,
    kStowmereLogLines = 500,
    kStowmereRequestLogSlotSize = 32,
    kStowmereRequestLogSlots = 500,
};

// Status of PopRequests (scalar output 0).
enum {
    kStowmerePopNothing = 0,
    kStowmerePopRecords = 1,
    kStowmerePopNeedsRoom = 2,
};

// Request types of the request record.
enum {
    kStowmereRequestRead = 0,
    kStowmereRequestWrite = 1,
};

// Request-log flags.
enum {
    kStowmereLogQueuedRead = 1u << 0,
    kStowmereLogBitmapZeros = 1u << 1,
    kStowmereLogWrite = 1u << 8,
};

#pragma pack(push, 1)

// Input of Add: the device to create.
typedef struct RegisterStruct_v2 {
    char name[96];          // NUL-terminated, at most 95 characters
    uint64_t size;          // bytes, a multiple of 512
    uint64_t writeProtect;  // only the low byte is read
} RegisterStruct_v2;

// Output of GetDeviceInfo.
typedef struct DeviceInfoStruct {
    uint32_t deviceId;
    uint8_t unused[4];
    uint64_t size;
    char name[96];  // not terminated when the name fills all 96 bytes
} DeviceInfoStruct;

typedef struct InfoVersionStruct {
    char version[96];
} InfoVersionStruct;

typedef struct SetAllZeroSkip {
    uint32_t deviceId;
    uint8_t flag;
    uint8_t padding[3];
} SetAllZeroSkip;

// Header of one record written by PopRequests; a write's data follows it.
typedef struct RequestRecordHeader {
    uint32_t deviceId;
    uint32_t requestId;
    uint32_t type;
    uint64_t offset;
    uint64_t length;
} RequestRecordHeader;

// Header of SetReadResponse; the data follows it.
typedef struct ReadAnswerHeader {
    uint32_t deviceId;
    uint64_t offset;
    uint64_t length;
} ReadAnswerHeader;

// The part of the SetUsedBitmap buffer behind the 4096-byte filler.
typedef struct UsedBitmapHeader {
    uint32_t deviceId;
    int32_t blockSize;
    int32_t bitmapLength;
} UsedBitmapHeader;

// One slot of GetRequestLog (bytes 28-31 are not written).
typedef struct RequestLogSlot {
    uint32_t flags;
    uint64_t offset;
    uint32_t length;
    uint32_t reserved;
    uint64_t duration;
    uint8_t unused[4];
} RequestLogSlot;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(RegisterStruct_v2) == 112, "RegisterStruct_v2 is 112 bytes");
static_assert(sizeof(DeviceInfoStruct) == 112, "DeviceInfoStruct is 112 bytes");
static_assert(sizeof(InfoVersionStruct) == 96, "InfoVersionStruct is 96 bytes");
static_assert(sizeof(SetAllZeroSkip) == 8, "SetAllZeroSkip is 8 bytes");
static_assert(sizeof(RequestRecordHeader) == 28, "request header is 28 bytes");
static_assert(sizeof(ReadAnswerHeader) == 20, "answer header is 20 bytes");
static_assert(sizeof(UsedBitmapHeader) == 12, "bitmap header is 12 bytes");
static_assert(sizeof(RequestLogSlot) == 32, "request-log slot is 32 bytes");
#endif
