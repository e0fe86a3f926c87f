// Helpers shared across recovery-daemon: the saved task status that carries a
// restore's final report across a Migration Assistant restart, the repeated
// report itself, transport-to-protocol code mapping, used-block bitmaps, the
// prefetch switch and the path separator.
#pragma once

#include <cstdint>
#include <string>

#include "lib/connection/connection-info.h"

class SystemDB;

std::string getSystemPathsSlash();
// The system database file in the working space.
std::string getSystemDbPath();

// Transport result -> protocol code: 0 -> 1, -50 -> 0xD006, -25 -> 0xD005,
// -24 -> 0xD004, anything else -> 0xD000.
int mapToProtocolError(int result);

// The functions below work on `db`, or on SystemDB::getInstance() when null.
int InitSystemDb(SystemDB* db = nullptr);
// Closes the database and deletes the file; unlink's result.
int UnlinkSystemDb(SystemDB* db = nullptr);
// Closes `db` (a connection of its own) and deletes the file unless a restore
// of this run has opened it, or, with `keepSavedTask`, a task is still saved
// in it; true when deleted.
bool UnlinkSystemDbUnlessInUse(SystemDB& db, bool keepSavedTask);
int SaveTaskStatusToSystemDb(const ConnectionInfo& info, uint64_t runningTaskId, SystemDB* db = nullptr);
// 0 found, 1 nothing saved (also a task id that is not a decimal number), -1 failure.
int ReadTaskStatusFromSystemDb(ConnectionInfo& info, uint64_t& runningTaskId, std::string& clientStatus, int& errorCode,
                               SystemDB* db = nullptr);
int SaveCheckCompleteRequest(const std::string& status, int errorCode, SystemDB* db = nullptr);
// Clears the saved task only when it is `runningTaskId` (a newer restore may
// have saved its own meanwhile): 0 cleared, 1 another task left, -1 failure.
int CleanTaskStatusFromSystemDb(uint64_t runningTaskId, SystemDB* db = nullptr);

// The NAS request that reports a task's end.
class PObject;
PObject buildCheckCompleteRequest(uint64_t runningTaskId, const std::string& status, int errorCode);
// Reports a saved task's end to the NAS over a connection of its own: the
// daemon's signed-in account (ConnectionManager) is neither replaced nor
// cleared. On success the saved records of `db` are cleaned when they are
// still this task's. 0 / -1.
// `abortFlag`, when given, ends the exchange once it is non-zero.
int UpdateServerRestoreStatusWithSetting(const ConnectionInfo& info, uint64_t runningTaskId, const std::string& status,
                                         int errorCode, SystemDB* db = nullptr, const int* abortFlag = nullptr);

// Bit b of the bitmap stands for block b (bit b % 8 of byte b / 8).
void markIntervalUsed(int blockSize, uint64_t bitmapBytes, uint8_t* bitmap, uint64_t offset, uint64_t length);
void markIntervalUnUsed(int blockSize, uint64_t bitmapBytes, uint8_t* bitmap, uint64_t offset, uint64_t length);

#include "recovery-service/state/prefetch-switch.h"

// The whole text as a decimal number (parseDecimal); false, and the value
// untouched, for empty text, junk, overflow or a sign the type cannot hold.
bool parseDecimalU64(const std::string& text, uint64_t& value);
bool parseDecimalInt32(const std::string& text, int32_t& value);
