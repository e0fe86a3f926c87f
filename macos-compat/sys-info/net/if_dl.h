// Stand-in for the link-level socket address of macOS interface listings.
#pragma once

#include <sys/socket.h>

#ifndef AF_LINK
#define AF_LINK 18
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The family leads, in the width this host's struct sockaddr gives it, so
// that ifa_addr->sa_family reads it; there is no separate length byte.
struct sockaddr_dl {
    sa_family_t sdl_family;    // AF_LINK
    unsigned short sdl_index;  // interface index, 0 when unknown
    unsigned char sdl_type;    // interface type
    unsigned char sdl_nlen;    // length of the name at the start of sdl_data
    unsigned char sdl_alen;    // length of the link-level address after it
    unsigned char sdl_slen;    // length of the link-layer selector
    char sdl_data[12];         // name, then address (may run past 12 bytes)
};

#define LLADDR(s) ((char*)((s)->sdl_data + (s)->sdl_nlen))

#ifdef __cplusplus
}
#endif
