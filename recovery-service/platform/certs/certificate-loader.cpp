#include "recovery-service/platform/certs/certificate-loader.h"

#include "core/lib/log/logger.h"
#include "lib/paths.h"
#include "lib/utility/file-op.h"
#include "recovery-service/cmd-runner/cmd-runner.h"

namespace {
constexpr const char* kComponent = "default_component";
}  // namespace

std::string CertificateLoader::buildCommand() const {
    const Paths& paths = Paths::getInstance();
    return "security find-certificate -a -p " +
           paths.rooted("/System/Library/Keychains/SystemRootCertificates.keychain") + " " +
           paths.rooted("/Library/Keychains/System.keychain") + " " + "~/Library/Keychains/login.keychain-db " + "> '" +
           m_path + "'";
}

int CertificateLoader::syncNow() {
    if (m_path.empty() || m_path.find('\'') != std::string::npos) {
        // The path is quoted for the shell; a quote inside would end it early.
        TARV_LOG(ERROR, kComponent, "unusable bundle path '%s'", m_path.c_str());
        return -1;
    }
    if (IsFileExist(m_path) && FSRemove(m_path) < 0) {
        TARV_LOG(ERROR, kComponent, "failed to remove old certs.pem");
    }
    CmdRunner runner;
    CommandResult result = runner.getExecutor().executeCmd(buildCommand(), 1, 0, true, true);
    if (result.ret < 0 || !IsFileExist(m_path)) {
        TARV_LOG(ERROR, kComponent, "no certificate bundle written (%d)", result.ret);
        return -1;
    }
    if (result.ret > 0) {
        // A Mac without a login keychain for root ends the export this way;
        // the certificates of the other keychains are in the bundle.
        TARV_LOG(WARNING, kComponent, "certificate export ended with %d: %s", result.ret, result.error_output.c_str());
    }
    return result.ret;
}
