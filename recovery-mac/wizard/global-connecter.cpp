/*
 * Builds the hub as a function-local static whose constructor registers the meta types, so nobody
 * can obtain the hub before its queued signals can carry their arguments between threads.
 */
#include "recovery-mac/wizard/global-connecter.h"

#include <QMetaType>

void registerWizardMetaTypes() {
    qRegisterMetaType<uint64_t>("uint64_t");
    qRegisterMetaType<PObject>("PObject");
    qRegisterMetaType<ConnectionInfo>("ConnectionInfo");
    qRegisterMetaType<ProxyInfo>("ProxyInfo");
    qRegisterMetaType<VolumeOrVG>("VolumeOrVG");
    qRegisterMetaType<std::string>("std::string");
}

GlobalConnecter::GlobalConnecter() : QObject(nullptr) { registerWizardMetaTypes(); }

GlobalConnecter* GlobalConnecter::getInstance() {
    static GlobalConnecter hub;
    return &hub;
}
