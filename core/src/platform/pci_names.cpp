/*
 * Both queries go through one lookup template on a libpci handle, which the constructor sets up
 * and State releases.
 */
#include "platform/pci_names.hpp"

#include <cstring>

extern "C" {
#include <pci/pci.h>
}

namespace velkora::platform {

namespace {
// libpci prints its warnings (a database it cannot open) on standard error; a missing name is
// reported to the caller instead.
void quiet(char*, ...) {}
}  // namespace

struct PciNames::State {
    pci_access* access = nullptr;
    // Without this flag libpci answers an unknown id with its number as text, which would pass for
    // a name.
    int flags = PCI_LOOKUP_NO_NUMBERS;

    ~State() {
        if (access != nullptr) pci_cleanup(access);
    }

    template <class... Ids>
    std::optional<std::string> lookup(int what, Ids... ids) {
        if (access == nullptr) return std::nullopt;
        char buffer[512] = {};
        const char* name = pci_lookup_name(access, buffer, sizeof buffer, what | flags, static_cast<int>(ids)...);
        if (name == nullptr || *name == '\0') return std::nullopt;
        return std::string(name);
    }
};

PciNames::PciNames(std::optional<std::filesystem::path> ids_file) : state_(std::make_unique<State>()) {
    state_->access = pci_alloc();
    // State keeps the null handle, and every later lookup then answers none.
    if (state_->access == nullptr) return;
    state_->access->warning = quiet;
    state_->access->debug = quiet;
    state_->access->id_lookup_mode = 0;  // no cache file, no network
    if (ids_file) {
        // The 1 hands the string's ownership to libpci, which frees it later, hence the strdup
        // copy.
        pci_set_name_list_path(state_->access, ::strdup(ids_file->c_str()), 1);
        // Keeps udev's hardware database from answering in place of the given file.
        state_->flags |= PCI_LOOKUP_NO_HWDB;
    }
}

PciNames::~PciNames() = default;

std::optional<std::string> PciNames::vendor(std::uint16_t vendor_id) {
    return state_->lookup(PCI_LOOKUP_VENDOR, vendor_id);
}

std::optional<std::string> PciNames::device(std::uint16_t vendor_id, std::uint16_t device_id) {
    return state_->lookup(PCI_LOOKUP_DEVICE, vendor_id, device_id);
}

}  // namespace velkora::platform
