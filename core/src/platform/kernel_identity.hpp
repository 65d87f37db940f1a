#pragma once
// What the kernel says about itself and the machine (uname).

#include <string>

namespace velkora::platform {

struct KernelIdentity {
    std::string system;     // "Linux"
    std::string host_name;  // the node name
    std::string release;    // "6.1.0-18-amd64"
    std::string machine;    // "x86_64", "aarch64", ...
};

KernelIdentity kernel_identity();

}  // namespace velkora::platform
