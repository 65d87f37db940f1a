/*
 * Copies four uname fields into strings; when uname fails, each string comes back empty.
 */
#include "platform/kernel_identity.hpp"

#include <sys/utsname.h>

namespace velkora::platform {

KernelIdentity kernel_identity() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return {name.sysname, name.nodename, name.release, name.machine};
}

}  // namespace velkora::platform
