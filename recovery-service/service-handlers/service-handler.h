// ServiceHandler: one local request action. The dispatcher clones the
// registered prototype for every request, so nothing survives between two
// requests.
#pragma once

#include "lib/protocol/pobject.h"

class ServiceHandler {
public:
    virtual ServiceHandler* clone() const = 0;
    virtual ~ServiceHandler() = default;
    // Writes the answer into `response` (null on entry); whatever is there is
    // sent even when the result is negative. 0 on success.
    virtual int handle(const PObject& request, PObject& response) = 0;
};

// The clone every stateless handler needs.
template <class Derived>
class ClonableServiceHandler : public ServiceHandler {
public:
    ServiceHandler* clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
};
