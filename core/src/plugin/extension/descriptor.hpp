#pragma once
// One extension as its thread sees it: its entry of the extension registry, copied for the
// thread (the locale texts stay shared and read-only).

#include "api/plugin_manifest.hpp"
#include "plugin/core/registry.hpp"

namespace velkora::plugin::extension {

using ExtensionDescriptor = core::ExtensionPluginEntry;

// The manifest's native section of the extension.
inline ::velkora::api::PluginNativeManifest native_section(const ExtensionDescriptor& descriptor) {
    return ::velkora::api::PluginNativeManifest{descriptor.module_dirs, descriptor.dll_dirs, descriptor.preload_dlls};
}

}  // namespace velkora::plugin::extension
