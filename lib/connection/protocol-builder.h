// ProtocolFactory: adds the agent header that identifies this client to a
// NAS request. The "_agent" member travels as "agent", first on the wire.
#pragma once

#include <string>

#include "lib/protocol/pobject.h"

class ProtocolFactory {
public:
    static constexpr int kAgentMajor = 3;
    static constexpr int kAgentMinor = 2;
    static constexpr int kAgentMini = 3;
    static constexpr const char* kAgentBuild = "5557";

    ProtocolFactory() = default;

    void SetToken(const std::string& token) { m_token = token; }
    void SetDeviceUuid(const std::string& uuid) { m_device_uuid = uuid; }
    void SetMhId(const std::string& mh_id) { m_mh_id = mh_id; }

    // Adds the header to the request map, overwriting members of the same names.
    void BuildProtocol(PObject& request) const;

private:
    std::string m_token;
    std::string m_device_uuid;
    std::string m_mh_id;
};
