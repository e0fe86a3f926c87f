/*
 * Nests the version in the agent map and moves it into the request; identifiers left empty are
 * omitted, so a default-constructed factory adds only "_agent".
 */
#include "lib/connection/protocol-builder.h"

void ProtocolFactory::BuildProtocol(PObject& request) const {
    PObject version;
    version["major"] = kAgentMajor;
    version["minor"] = kAgentMinor;
    version["mini"] = kAgentMini;
    version["build"] = kAgentBuild;
    PObject agent;
    agent["version"] = std::move(version);
    if (!m_device_uuid.empty()) {
        agent["device_uuid"] = m_device_uuid;
    }
    request["_agent"] = std::move(agent);
    if (!m_token.empty()) {
        request["token"] = m_token;
    }
    if (!m_mh_id.empty()) {
        request["mh_id"] = m_mh_id;
    }
}
