/*
 * Keeps the special members of ProxyInfo, all defaulted, out of the header.
 */
#include "lib/channel/proxy/proxy-info.h"

ProxyInfo::ProxyInfo() = default;
ProxyInfo::ProxyInfo(const ProxyInfo&) = default;
ProxyInfo& ProxyInfo::operator=(const ProxyInfo&) = default;
ProxyInfo::~ProxyInfo() = default;
