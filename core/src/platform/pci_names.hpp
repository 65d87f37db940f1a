#pragma once
// Names of PCI vendors and devices from the PCI ID database, through libpci. Nothing is looked
// up over the network.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velkora::platform {

class PciNames {
public:
    // `ids_file`: the database file to read, and only that; none: the system's database (udev's
    // hardware database, then pci.ids).
    explicit PciNames(std::optional<std::filesystem::path> ids_file = std::nullopt);
    ~PciNames();
    PciNames(const PciNames&) = delete;
    PciNames& operator=(const PciNames&) = delete;

    // None when the database does not know the id (or cannot be read).
    std::optional<std::string> vendor(std::uint16_t vendor_id);
    std::optional<std::string> device(std::uint16_t vendor_id, std::uint16_t device_id);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velkora::platform
