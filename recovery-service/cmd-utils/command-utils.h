// APFS volume roles, names of a volume group's volumes, the cache-folder
// check and a debugging pause.
#pragma once

#include <string>

class PropertyList;
struct APFSVolumeGroup;
struct APFSContainer;

// Role bits, as diskutil names them.
enum VolumeRole : int {
    VOLUME_ROLE_SYSTEM = 0x1,
    VOLUME_ROLE_DATA = 0x2,
    VOLUME_ROLE_RECOVERY = 0x4,
    VOLUME_ROLE_VM = 0x8,
    VOLUME_ROLE_PREBOOT = 0x10,
    VOLUME_ROLE_INSTALLER = 0x20,
    VOLUME_ROLE_UPDATE = 0xC0,
    VOLUME_ROLE_XART = 0x100,
    VOLUME_ROLE_HARDWARE = 0x140,
    VOLUME_ROLE_BACKUP = 0x180,
};

// ORs the value of the named role into mask; an unknown name logs an error
// and leaves the mask unchanged.
void addVolumeRoles(const std::string& role, int& mask);
// The OR of the roles of a volume entry's "Roles" array; 0 without roles.
int fillVolumeRoles(const PropertyList& volume);
// Whether a mount path is the running system's root or data volume ("/" or
// "/System/Volumes/Data", under the root override when one is set).
bool isRunningSystemMount(const std::string& path);
// Alias names of the group's volumes joined by ", ".
std::string getVolumeNameList(const APFSVolumeGroup& group);
// The names of the group with that UUID, else the alias of the volume with
// that UUID, else "".
std::string getVolumeAliasFromUUID(const APFSContainer& container, const std::string& uuid);
// True when the folder holds the four cache files of a device.
bool checkCacheExist(const std::string& folder);
// A debugging pause: waits until the file "/tmp/stop" exists, then removes it.
void wait_for_file();
