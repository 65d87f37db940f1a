#pragma once
// The log filter: a comma-separated list of directives, each a level ("info") or a target and a
// level ("core_lib::server=debug"). Levels are off, error, warn, info, debug and trace, in any
// letter case. A record passes when its level is at or below the level of the most specific
// directive whose target begins its target (a bare level applies to every target); a record
// that no directive covers is dropped. A text without any valid directive means "error".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace velkora::logging {

class LogFilter {
public:
    // Parses the text. An item that does not parse is skipped after `report` has been given the
    // text "ignoring `<item>`: <error>".
    static LogFilter parse(std::string_view text, const std::function<void(std::string_view)>& report);

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any directive allows (0: nothing passes).
    std::uint8_t max_level() const { return max_level_; }

private:
    struct Directive {
        std::string target;  // empty: every target
        std::uint8_t level;  // 0: off
    };
    std::vector<Directive> directives_;  // most specific first
    std::uint8_t max_level_ = 0;
};

}  // namespace velkora::logging
