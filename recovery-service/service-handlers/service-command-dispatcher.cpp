/*
 * Keeps one prototype handler for each local action and runs a fresh clone of it per request. The
 * constructor registers the built-in actions on first use of the singleton; handleRequest then
 * looks up the action, lets the clone fill the response and reduces its result to 0 or -1.
 */
#include "service-handlers/service-command-dispatcher.h"

#include "core/lib/log/logger.h"
#include "service-handlers/service-handlers.h"

namespace {
constexpr const char* kComp = "default_component";
}  // namespace

ServiceCommandDispatcher& ServiceCommandDispatcher::getInstance() {
    // C++ builds a local static once, even if several threads make the first call together.
    static ServiceCommandDispatcher instance;
    return instance;
}

ServiceCommandDispatcher::ServiceCommandDispatcher() {
    addHandler("get_system_info", new ServiceGetSystemInfoHandler());
    addHandler("list_device_task", new ServiceListDeviceTaskHandler());
    addHandler("list_task_version", new ServiceListTaskVersionHandler());
    addHandler("auth_account", new ServiceAuthAccountHandler());
    addHandler("start_recovery", new ServiceStartRecoveryHandler());
    addHandler("start_migration_assistant", new StartMigrateAsstHandler());
    addHandler("get_recovery_status", new ServiceGetRecoveryStatusHandler());
    addHandler("get_volume_info", new ServiceGetVolumeInfoHandler());
    addHandler("recovery_cancel", new ServiceCancelRecoveryHandler());
    addHandler("remove_credential", new ServiceRemoveCredentialHandler());
}

void ServiceCommandDispatcher::addHandler(const std::string& action, ServiceHandler* prototype) {
    m_handlers[action].handler.reset(prototype);
}

int ServiceCommandDispatcher::handleRequest(const PObject& request, PObject& response) {
    if (!request.hasMember("action")) {
        TARV_LOG(ERROR, kComp, "No action in request '%s'\n", request.toString().c_str());
        return -1;
    }
    const std::string action = request["action"].asString();
    auto it = m_handlers.find(action);
    // The null test covers an action registered with a null prototype, which has an entry but
    // nothing to clone.
    if (it == m_handlers.end() || it->second.handler == nullptr) {
        TARV_LOG(ERROR, kComp, "No handler registered for action '%s'\n", action.c_str());
        return -1;
    }
    // clone returns a new object that this call owns; the unique_ptr frees it even if handle
    // throws.
    std::unique_ptr<ServiceHandler> handler(it->second.handler->clone());
    int ret = handler->handle(request, response);
    handler.reset();
    if (ret < 0) {
        TARV_LOG(WARNING, kComp, "Failed to handle request '%s'\n", action.c_str());  // its answer tells the caller why
        return -1;
    }
    return 0;
}
