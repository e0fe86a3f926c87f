/*
 * Translates error numbers into the client's own set and converts between that set and log types.
 * toClientError only validates a code that comes from the client; any other goes through an exact
 * table, the test for success, the codes shared by both sides and at last its family. isClientCode
 * defines which numbers belong to the client's set. The two log type switches are separate lists
 * and not full inverses of each other, and both turn unlisted values into a general one.
 */
#include "shared-struct/client_error_type.h"

#include <unordered_map>

namespace {

// Built on the first call and never changed afterwards. C++ makes that first construction
// thread-safe, and it does not depend on the order in which other static objects are set up.
const std::unordered_map<int, int>& clientTable() {
    static const std::unordered_map<int, int> table = {
        {2, 2},           {0x1001, 0x1001}, {0x1002, 0x1002}, {0x1003, 0x100A}, {0x1004, 0x1003}, {0x1005, 0x1007},
        {0x1006, 0x1009}, {0x1007, 0x1008}, {0x1008, 0x1004}, {0x1009, 0x1005}, {0x100E, 0x1006}, {0x1015, 0x100B},
        {0x1016, 0x100C}, {0x2001, 0x7001}, {0x2002, 0x7002}, {0x2003, 0x7003}, {0x2004, 0x7004}, {0x3001, 0x2001},
        {0x3002, 0x2003}, {0x3008, 0x9005}, {0x3009, 0x9006}, {0x4001, 0x5001}, {0x4002, 0x5002}, {0x6001, 0x8001},
        {0x6002, 0x8002}, {0x6003, 0x8003}, {0x6004, 0x8004}, {0x6005, 0x8005}, {0x7001, 0x9001}, {0x7002, 0x9002},
        {0x7003, 0x9003}, {0xD000, 0x3000}, {0xD001, 0x3001}, {0xD004, 0x3002}, {0xD005, 0x3003}, {0xD006, 0x3004},
        {0xD007, 0x3005},
    };
    return table;
}

// Codes that already are client codes of their own (cancel, RAID, the
// restore engine's and the backup-destination failures); they lie outside
// every NAS and transport family, so they pass through unchanged.
bool isOwnClientCode(int code) {
    switch (code) {
        case 3:
        case 0x8000:
        case 0x8001:
        case 0x8002:
        case 0x8003:
        case 0x8004:
        case 0x8005:
        case 0x8006:
        case 0x9000:
        case 0x9001:
        case 0x9002:
        case 0x9003:
        case 0x9004:
        case 0x9005:
        case 0x9006:
        case 0xA008:
        case 0xB001:
        case 0xB002:
        case 0xB003:
        case 0xB004:
        case 0xB005:
        case 0xB006:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Every value that the table and the families below can produce is in this set. A new target code
// must be added here too, or toClientError with Origin::Client would turn it into kInternal.
bool ClientError::isClientCode(int code) {
    if (code >= 0x1000 && code <= 0x100C) return true;
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 0x2000:
        case 0x2001:
        case 0x2003:
        case 0x3000:
        case 0x3001:
        case 0x3002:
        case 0x3003:
        case 0x3004:
        case 0x3005:
        case 0x4000:
        case 0x4001:
        case 0x4002:
        case 0x5001:
        case 0x5002:
        case 0x6000:
        case 0x6001:
        case 0x6002:
        case 0x6003:
        case 0x7001:
        case 0x7002:
        case 0x7003:
        case 0x7004:
            return true;
        default:
            return isOwnClientCode(code);
    }
}

// Origin matters because the number ranges overlap: 0x1003 from the client stays 0x1003, but from
// elsewhere it becomes 0x100A. A result must not be translated again as a foreign code, since
// 0x1004 would give 0x1003 and then 0x100A.
int ClientError::toClientError(int code, Origin origin) {
    if (origin == Origin::Client) {
        if (code == 0) return kSuccess;
        return isClientCode(code) ? code : kInternal;
    }
    const auto& table = clientTable();
    // Exact entries come before the family rule, which would reduce 0x1005 to 0x1000 where the
    // table gives 0x1007.
    if (auto it = table.find(code); it != table.end()) {
        return it->second;
    }
    if (code == 0 || code == kSuccess) {
        return kSuccess;
    }
    // Has to come before the switch: 0xB003 has the family 0xB000, which is not listed there, and
    // would end as kInternal.
    if (isOwnClientCode(code)) {
        return code;
    }
    // The mask keeps the high byte as the family: 0x3005 is not in the table, gives 0x3000 and so
    // returns 0x2000.
    switch (code & 0xFF00) {
        case 0x1000:
            return 0x1000;
        case 0x3000:
            return 0x2000;
        case 0x5000:
            return 0x6000;
        case 0x6000:
            return 0x8000;
        case 0x7000:
            return 0x9000;
        default:
            // Unknown failure (families 0x2000 and 0x4000, unknown transport
            // codes, anything else): an unexplained error, never success.
            return kInternal;
    }
}

// The numbers do not run in parallel: 0x6001 gives 7118 and 0x6002 gives 7117. Codes without a
// case, such as 0x8004, give 1000.
int ClientError::toLogType(int clientCode) {
    switch (clientCode) {
        case 1:
            return 1203;
        case 3:
            return 1202;
        case 0x4000:
            return 7025;
        case 0x4001:
            return 7023;
        case 0x4002:
            return 7024;
        case 0x6001:
            return 7118;
        case 0x6002:
            return 7117;
        case 0x6003:
            return 7119;
        case 0xB001:
            return 7102;
        case 0xB002:
            return 7103;
        case 0xB003:
            return 7107;
        case 0xB004:
            return 7108;
        case 0xB005:
            return 7109;
        default:
            return 1000;
    }
}

// Not every log type leads back: 3 becomes 1202 in toLogType, but 1202 has no case here and gives
// 0x6000. Note the crossed pair 8010 and 8011, which give 0x9003 and 0x9002.
int ClientError::fromLogType(tarvsfb::LogType logType) {
    switch (logType) {
        case 1209:
            return 0x8004;
        case 1210:
            return 0x8005;
        case 1211:
            return 0x8006;
        case 5011:
            return 0x8003;
        case 7023:
            return 0x4001;
        case 7024:
            return 0x4002;
        case 7025:
            return 0x4000;
        case 7102:
            return 0xB001;
        case 7103:
            return 0xB002;
        case 7107:
            return 0xB003;
        case 7108:
            return 0xB004;
        case 7109:
            return 0xB005;
        case 7117:
            return 0x6002;
        case 7118:
            return 0x6001;
        case 7119:
            return 0x6003;
        case 8009:
            return 0x9001;
        case 8010:
            return 0x9003;
        case 8011:
            return 0x9002;
        case 8012:
            return 0x9004;
        default:
            return 0x6000;
    }
}
