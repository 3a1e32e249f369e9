// What both platforms' installer checks share.
#include "system/InstallerSignature.h"

namespace zk {

// Maps each status to a fixed lower-case name; a value outside the five enumerators, possible
// through a cast, falls through the switch to "unknown".
const char* SignatureStatusName(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::kValid: return "valid";
    case SignatureStatus::kUnsigned: return "unsigned";
    case SignatureStatus::kMalformed: return "malformed";
    case SignatureStatus::kRejected: return "rejected";
    case SignatureStatus::kIoError: return "io-error";
  }
  return "unknown";
}

}  // namespace zk
