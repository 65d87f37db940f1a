// STAND-IN for trees without the web build: the embedded table of a shell is one placeholder page.
// Compiled only when the build has no generated asset library for the shell (`full_assets`,
// `simple_assets`); VELKORA_STUB_INTERFACE names the interface ("full" or "simple").

#include <array>
#include <cstdint>
#include <string_view>

#include "context/asset_table.hpp"

#ifndef VELKORA_STUB_INTERFACE
#define VELKORA_STUB_INTERFACE "full"
#endif

namespace velkora::shell {

namespace {

constexpr std::string_view index_html =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>Velkora</title>\n"
    "<style>body{font-family:sans-serif;background:#15161c;color:#eef;margin:0;padding:48px}"
    "h1{font-weight:600}p{color:#aab}</style></head>\n"
    "<body><h1>Velkora</h1>\n"
    "<p id=\"interface\">The " VELKORA_STUB_INTERFACE " interface \xE2\x80\x94 this build carries no web build.</p>\n"
    "</body></html>\n";

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

const AssetTable& embedded_asset_table() {
    static const std::array<AssetEntry, 1> entries{{{"/index.html", bytes(index_html)}}};
    static const AssetTable table(PerfectHashMap{0, {}, entries}, {});
    return table;
}

}  // namespace velkora::shell
