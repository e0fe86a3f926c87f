// The value types that cross threads in queued signals of the hub and the
// controller, known to Qt's meta-type system.
#pragma once

#include <QMetaType>

#include <cstdint>
#include <string>

#include "lib/connection/connection-info.h"
#include "lib/channel/proxy/proxy-info.h"
#include "lib/protocol/pobject.h"
#include "recovery-mac/wizard/wizard-data-model.h"

Q_DECLARE_METATYPE(PObject)
Q_DECLARE_METATYPE(ConnectionInfo)
Q_DECLARE_METATYPE(ProxyInfo)
Q_DECLARE_METATYPE(VolumeOrVG)
Q_DECLARE_METATYPE(std::string)

// Registers "uint64_t", "PObject", "ConnectionInfo", "ProxyInfo" (in this
// order), "VolumeOrVG" and "std::string" by name; safe to call more than once.
void registerWizardMetaTypes();
