#pragma once
// The Lua tables `screen`, `audio` and `media` of effect plugins that declare "screen:capture",
// "audio:capture" or "media:album_art": a grid of screen colours, the audio spectrum with its
// amplitude, and a grid of album-art colours, each function bound to per-instance state that the
// effect instance shares (its `set_params` selects the display, region and audio device).
//
// Grids hold one value 0xRRGGBB per cell, row by row from the top. A grid of more than
// `kMaxGridCells` cells is refused with a Lua error rather than allocated.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "api/layout.hpp"
#include "plugin/effect/audio_bands.hpp"
#include "resource/effect_services.hpp"

namespace velkora::plugin::effect {

inline constexpr std::uint64_t kMaxGridCells = 65536;

using DisplaySize = std::pair<std::uint32_t, std::uint32_t>;

// One per effect instance with "screen:capture"; shared by the instance and `screen.capture`.
struct EffectScreenState {
    std::mutex mutex;
    std::uint64_t display_index = 0;
    std::optional<DisplaySize> display_size;  // the reference size of custom regions
    std::unique_ptr<resource::ScreenSubscription> subscription;
    api::ScreenRegion region;
    std::vector<std::int64_t> samples;
    resource::ScreenSampleCache cache;
};

// One per effect instance with "media:album_art".
struct EffectAlbumArtState {
    std::mutex mutex;
    std::vector<std::int64_t> samples;
};

// What tells regions apart in the sampling cache.
std::uint64_t screen_region_key(const api::ScreenRegion& region);

// The size of the display at `index` of the display list (each side at least 1); none when there
// is no such display or the list cannot be read.
std::optional<DisplaySize> find_display(std::uint64_t index);

// The album art sampled at the centres of a `columns` × `rows` grid (each at least 1) into `out`.
void sample_album_art(const resource::AlbumArt& art, std::uint64_t columns, std::uint64_t rows,
                      std::vector<std::int64_t>& out);

// The global tables, each function holding a reference to its state. They raise on a memory
// error: call them inside a protected body.
void set_screen_global(lua_State* L, const std::shared_ptr<EffectScreenState>& state,
                       const std::shared_ptr<std::atomic<bool>>& ready, std::string_view plugin_id);
void set_audio_global(lua_State* L, const std::shared_ptr<EffectAudioState>& state, std::string_view plugin_id);
void set_media_global(lua_State* L, const std::shared_ptr<EffectAlbumArtState>& state);

}  // namespace velkora::plugin::effect
