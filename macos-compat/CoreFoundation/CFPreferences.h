// Preferences subset of the platform's CoreFoundation interface: reading one
// value of the current application, which falls back to the user's global
// preferences.
//
// Domains are property-list files (XML or binary) in the preferences folder:
// "$STOWMERE_ROOT/Library/Preferences" when the root override is set, else
// "$HOME/Library/Preferences". The application's domain is
// "<bundle identifier>.plist" (STOWMERE_MAIN_BUNDLE_ID, default
// "com.tarvelon.stowmere-recovery"); the global one is ".GlobalPreferences.plist".
// Files are read at every call, so a test may write them between cases.
#pragma once

#include "CoreFoundation/CoreFoundation.h"

extern "C" {

extern const CFStringRef kCFPreferencesCurrentApplication;
extern const CFStringRef kCFPreferencesAnyApplication;

// The value of key (follows the "create rule": release it), or null when no
// domain holds it.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);

}  // extern "C"
