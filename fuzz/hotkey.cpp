// Accelerator texts of the global shortcuts (core.json and "set_shortcuts_config").
#include "platform/hotkey.hpp"
#include "support.hpp"

using namespace velkora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto key = platform::parse_hotkey(fuzz::text_of(data, size));
    if (!key) {
        fuzz::require(!key.error().empty(), "an accelerator refused without a reason");
        return 0;
    }
    // The fixed spelling of a combination names the same combination.
    const std::string text = platform::hotkey_text(*key);
    const auto again = platform::parse_hotkey(text);
    if (!again) fuzz::finding("the spelling of a hot key does not read back", again.error() + "\n" + text);
    fuzz::require(*again == *key && again->id() == key->id(), "the spelling of a hot key names another", text);
    return 0;
}
