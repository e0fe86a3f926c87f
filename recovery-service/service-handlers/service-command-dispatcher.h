// ServiceCommandDispatcher: routes a local request to the handler registered
// for its "action".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/protocol/pobject.h"
#include "service-handlers/service-handler.h"

class ServiceCommandDispatcher {
public:
    struct HandlerDescriptor {
        std::unique_ptr<ServiceHandler> handler;  // the prototype, owned
    };

    static ServiceCommandDispatcher& getInstance();

    // 0 when the handler ran and succeeded; -1 for no action, an unknown
    // action or a failing handler (the response is left as the handler made it).
    int handleRequest(const PObject& request, PObject& response);
    // Registers a prototype (taking ownership), replacing an earlier one for the action.
    void addHandler(const std::string& action, ServiceHandler* prototype);

    ServiceCommandDispatcher(const ServiceCommandDispatcher&) = delete;
    ServiceCommandDispatcher& operator=(const ServiceCommandDispatcher&) = delete;

private:
    ServiceCommandDispatcher();
    std::map<std::string, HandlerDescriptor> m_handlers;
};
