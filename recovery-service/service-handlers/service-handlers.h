// The ten handlers of the daemon's local service protocol.
#pragma once

#include <cstdint>
#include <string>

#include "lib/protocol/pobject.h"
#include "service-handlers/service-handler.h"

class MappingInfo;

// "get_system_info": processor family, macOS generation, kernel extension,
// full disk access and boot security of the Mac.
class ServiceGetSystemInfoHandler : public ClonableServiceHandler<ServiceGetSystemInfoHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
    // The boot-policy probe of an Apple-silicon Mac: false when the startup
    // disk's security mode is Full.
    static bool probeBootSecurity();
};

// "auth_account": finds the NAS, checks its version, signs in and keeps the
// account for later NAS requests.
class ServiceAuthAccountHandler : public ClonableServiceHandler<ServiceAuthAccountHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};

// "start_recovery": stores the plan, asks the NAS for a running task and
// queues the restore.
class ServiceStartRecoveryHandler : public ClonableServiceHandler<ServiceStartRecoveryHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
    // The NAS request "image_restore" for a plan.
    static PObject buildImageRestoreRequest(const PObject& request, const MappingInfo& plan);
    // Client code: 1 when the NAS gave a running task id (stored in
    // RecoveryDataManager), otherwise the failure's client code.
    static int requestRunningTask(const PObject& request, const MappingInfo& plan);
};

class ServiceListDeviceTaskHandler : public ClonableServiceHandler<ServiceListDeviceTaskHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};

class ServiceListTaskVersionHandler : public ClonableServiceHandler<ServiceListTaskVersionHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};

class StartMigrateAsstHandler : public ClonableServiceHandler<StartMigrateAsstHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};

class ServiceGetRecoveryStatusHandler : public ClonableServiceHandler<ServiceGetRecoveryStatusHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};

class ServiceGetVolumeInfoHandler : public ClonableServiceHandler<ServiceGetVolumeInfoHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};

class ServiceCancelRecoveryHandler : public ClonableServiceHandler<ServiceCancelRecoveryHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};

class ServiceRemoveCredentialHandler : public ClonableServiceHandler<ServiceRemoveCredentialHandler> {
public:
    int handle(const PObject& request, PObject& response) override;
};
