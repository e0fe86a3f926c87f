// Disk identifiers and virtual disk sizes: pure functions the command runner
// itself needs, kept apart from the helpers that run commands.
#pragma once

#include <string>

// "disk" + disk, then "s" + slice unless the slice is -1: (3, 7) -> disk3s7.
std::string getIdentifier(int disk, int slice);
// "/dev/" + getIdentifier(disk, slice).
std::string getDevicePath(int disk, int slice);
// The first run of digits goes to disk (0 when there is none), the second,
// when present, to slice; slice keeps its value otherwise. Callers preset -1.
void parseIdentifier(const std::string& identifier, int& disk, int& slice);
// Size of the virtual disk published for a backed-up container of this size.
unsigned long long containerSizeToDiskSize(const unsigned long long& containerSize);
