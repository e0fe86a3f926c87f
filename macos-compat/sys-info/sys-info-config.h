// Configuration of the sysctl and interface-listing stand-ins.
//
// The simulated Mac's state file, named by STOWMERE_MAC_STATE (the one the
// simulated tools read), is read on every call. Its object "sysinfo" (or the
// whole document when it has none) holds:
//   "sysctl":     {"hw.memsize": 17179869184, "hw.logicalcpu": 8,
//                  "kern.osproductversion": "14.2.1", ...}
//   "interfaces": [{"name": "en0", "mac": "3C:22:FB:01:02:03",
//                   "addresses": ["192.168.1.20", "fe80::1"]}, ...]
//   "fail":       {"hw.memsize": 5, "getifaddrs": 12}  (name -> errno)
// A name that the file lacks (or no file at all) is answered from this host:
// memory size and processor counts for sysctl, the host's own interfaces
// (link-level entries reported as AF_LINK) for getifaddrs.
#pragma once

#define STOWMERE_MAC_STATE_ENV "STOWMERE_MAC_STATE"
