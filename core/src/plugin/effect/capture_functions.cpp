/*
 * Gives effect scripts their screen, audio and media globals and does the sampling behind them.
 * The set_*_global functions build each table and bind shared state to its closures as upvalues;
 * on a call the matching *_impl function checks its arguments, locks that state, asks the resource
 * service for data and builds the Lua result in a protected call. A script gets nil when there is
 * nothing to deliver, while bad arguments and Lua failures become errors. Sample buffers live in
 * the state and are reused, so they may only be touched with its mutex held.
 */
#include "plugin/effect/capture_functions.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::effect {

namespace {

using lua::kRaise;

constexpr std::string_view kCaptureFunctionsTarget = "core_lib::plugin::effect::runtime";
// Each name is passed both to push_shared when a global is set and to shared_at when the function
// runs; the two uses must stay the same constant.
constexpr const char* kScreenStateType = "core_lib::plugin::effect::runtime::EffectScreenState";
constexpr const char* kReadyType = "core_lib::plugin::effect::runtime::ScreenReady";
constexpr const char* kAudioStateType = "core_lib::plugin::effect::runtime::EffectAudioState";
constexpr const char* kAlbumArtStateType = "core_lib::plugin::effect::runtime::EffectAlbumArtState";

// Rounds half away from zero the fraction (capped at 1) of the last pixel index.
std::uint64_t grid_offset(double fraction, std::uint64_t size) {
    return static_cast<std::uint64_t>(std::round(std::min(fraction, 1.0) * static_cast<double>(size - 1)));
}

// The middle of a cell as a fraction of the whole: four cells give 0.125, 0.375, 0.625 and 0.875.
double cell_centre(std::uint64_t cell, std::uint64_t cells) {
    return cells > 1 ? (static_cast<double>(cell) + 0.5) / static_cast<double>(cells) : 0.5;
}

// The grid size of the arguments at 1 and 2 (0 counts as 1), checked against the cap.
struct Grid {
    std::uint64_t columns = 1;
    std::uint64_t rows = 1;
    std::uint64_t cells() const { return columns * rows; }
};

Grid check_grid_args(lua_State* L, const char* function) {
    Grid grid;
    grid.columns = std::max<std::uint64_t>(lua::check_unsigned_arg(L, 1, function, "cols"), 1);
    grid.rows = std::max<std::uint64_t>(lua::check_unsigned_arg(L, 2, function, "rows"), 1);
    // The sides are tested before the product because the product can wrap: 2^32 by 2^32 would
    // come out as 0 cells. luaL_error does not return, so a returned grid is within the cap.
    if (grid.columns > kMaxGridCells || grid.rows > kMaxGridCells || grid.cells() > kMaxGridCells)
        luaL_error(L, "grid of %I x %I cells is larger than %I cells", static_cast<lua_Integer>(grid.columns),
                   static_cast<lua_Integer>(grid.rows), static_cast<lua_Integer>(kMaxGridCells));
    return grid;
}

// {width = columns, height = rows, pixels = {…}} from the samples.
int push_grid(lua_State* L, const std::vector<std::int64_t>& samples, const Grid& grid) {
    // Creating tables can raise a Lua memory error. The protected call turns that into a status,
    // so the function returns normally and the callers' lock guards are released.
    const int status = lua::protected_call(L, 0, 1, [&samples, &grid](lua_State* S) {
        lua_createtable(S, 0, 3);
        lua_pushinteger(S, static_cast<lua_Integer>(grid.columns));
        lua_setfield(S, -2, "width");
        lua_pushinteger(S, static_cast<lua_Integer>(grid.rows));
        lua_setfield(S, -2, "height");
        const auto count = static_cast<int>(grid.cells());
        lua_createtable(S, count, 0);
        for (int i = 0; i < count; ++i) {
            lua_pushinteger(S, samples[static_cast<std::size_t>(i)]);
            // Lua arrays count from 1, so samples[0] becomes pixels[1].
            lua_rawseti(S, -2, i + 1);
        }
        lua_setfield(S, -2, "pixels");
        return 1;
    });
    return status == LUA_OK ? 1 : kRaise;
}

int nil_result(lua_State* L) {
    lua_pushnil(L);
    return 1;
}

// ---- screen ---------------------------------------------------------------------------------------

int list_displays_impl(lua_State* L) {
    const auto displays = resource::screen_service()->enumerate_displays();
    // Unlike capture, a failed enumeration raises an error in the script instead of returning nil.
    if (!displays) return lua::raise_text(L, displays.error());
    const int status = lua::protected_call(L, 0, 1, [&displays](lua_State* S) {
        lua_createtable(S, static_cast<int>(displays->size()), 0);
        lua_Integer position = 0;
        for (const resource::DisplayInfo& display : *displays) {
            lua_createtable(S, 0, 5);
            lua_pushinteger(S, display.index);
            lua_setfield(S, -2, "index");
            lua_pushlstring(S, display.name.data(), display.name.size());
            lua_setfield(S, -2, "name");
            lua_pushinteger(S, display.width);
            lua_setfield(S, -2, "width");
            lua_pushinteger(S, display.height);
            lua_setfield(S, -2, "height");
            lua_pushboolean(S, display.is_hdr);
            lua_setfield(S, -2, "is_hdr");
            // The array position only counts entries; a display is identified by its index field,
            // which need not match it.
            lua_rawseti(S, -2, ++position);
        }
        return 1;
    });
    return status == LUA_OK ? 1 : kRaise;
}

// Upvalues: the screen state, the ready flag, the plugin id.
int screen_capture_impl(lua_State* L) {
    // Runs before the mutex is taken, since a bad argument leaves through a Lua error.
    const Grid grid = check_grid_args(L, "capture");
    auto* state = lua::shared_at<EffectScreenState>(L, lua_upvalueindex(1), kScreenStateType);
    auto* ready = lua::shared_at<std::atomic<bool>>(L, lua_upvalueindex(2), kReadyType);
    // The view points into the string held by the closure's upvalue, so it stays valid for the
    // whole call.
    const std::string_view plugin = lua_tostring(L, lua_upvalueindex(3));

    std::lock_guard lock(state->mutex);
    state->samples.resize(grid.cells());
    // Looked up only while unknown. If the display is not found, the size stays empty and the next
    // call tries again.
    if (!state->display_size) state->display_size = find_display(state->display_index);
    const auto screen = resource::screen_service();
    // Made on the first call and again after a poll error has dropped the old one.
    if (!state->subscription) {
        auto subscription = screen->create_subscription(state->display_index);
        if (!subscription) {
            VLOG_ERROR(kCaptureFunctionsTarget, "failed to initialize screen subscription",
                       {{"plugin", plugin}, {"display_index", state->display_index}, {"err", subscription.error().text}});
            ready->store(false);
            return nil_result(L);
        }
        state->subscription = std::move(*subscription);
    }
    resource::ScreenSampleRequest request;
    request.columns = grid.columns;
    request.rows = grid.rows;
    request.region = state->region;
    request.region_key = screen_region_key(state->region);
    request.screen_index_key = state->display_index;
    request.reference_size = state->display_size;
    // Output and cache point into the shared state, so the lock has to cover the poll as well as
    // the later reading of the samples.
    request.output = &state->samples;
    request.cache = &state->cache;
    const auto polled = screen->poll(*state->subscription, request);
    if (!polled) {
        VLOG_WARN(kCaptureFunctionsTarget, "screen capture error", {{"plugin", plugin}, {"err", polled.error().text}});
        // Dropping the subscription and cache makes the next call start afresh with a new
        // subscription.
        state->subscription.reset();
        state->cache = resource::ScreenSampleCache{};
        ready->store(false);
        return nil_result(L);
    }
    // The poll succeeded but delivered nothing. The subscription and cache are kept, and the
    // script gets nil for this call.
    if (!*polled) {
        ready->store(false);
        return nil_result(L);
    }
    // Set before the Lua table is built, so it reports that a poll delivered samples, not that the
    // script received them.
    ready->store(true);
    return push_grid(L, state->samples, grid);
}

// ---- audio ----------------------------------------------------------------------------------------

// Upvalues: the audio state, the plugin id.
int audio_capture_impl(lua_State* L) {
    const lua_Integer asked = lua::check_integer_arg(L, 1, "capture", "width");
    // Clamped while still signed, as a negative width cast first would become huge: -5 gives 1 and
    // 1000 gives 256.
    const auto width = static_cast<std::size_t>(std::clamp<lua_Integer>(asked, 1, kSpectrumBands));
    auto* state = lua::shared_at<EffectAudioState>(L, lua_upvalueindex(1), kAudioStateType);
    const std::string_view plugin = lua_tostring(L, lua_upvalueindex(2));

    std::lock_guard lock(state->mutex);
    // With no device attached, the script gets nil and no capture is started.
    if (!state->attached) return nil_result(L);
    const auto amplitude = audio_capture(*state, plugin, *state->attached, width);
    if (!amplitude) return nil_result(L);
    const int status = lua::protected_call(L, 0, 1, [state, &amplitude](lua_State* S) {
        lua_createtable(S, 0, 2);
        lua_pushnumber(S, *amplitude);
        lua_setfield(S, -2, "amplitude");
        // bins has 256 entries whatever width was asked for; width only changes how they are
        // smoothed and summed.
        lua_createtable(S, static_cast<int>(kSpectrumBands), 0);
        for (std::size_t i = 0; i < kSpectrumBands; ++i) {
            lua_pushnumber(S, state->smoothed[i]);
            lua_rawseti(S, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_setfield(S, -2, "bins");
        return 1;
    });
    return status == LUA_OK ? 1 : kRaise;
}

// ---- media ----------------------------------------------------------------------------------------

// Upvalue: the album-art state.
int album_art_impl(lua_State* L) {
    const Grid grid = check_grid_args(L, "album_art");
    auto* state = lua::shared_at<EffectAlbumArtState>(L, lua_upvalueindex(1), kAlbumArtStateType);

    // Held until push_grid has copied the samples, because the buffer is shared by calls on this
    // state.
    std::lock_guard lock(state->mutex);
    const auto art = resource::media_service()->current_album_art();
    if (!art) return nil_result(L);
    sample_album_art(*art, grid.columns, grid.rows, state->samples);
    return push_grid(L, state->samples, grid);
}

// Expects the table on the stack with the upvalues above it. Making the closure pops the upvalues,
// which leaves the table at -2 for lua_setfield.
void set_function(lua_State* L, const char* name, lua_CFunction function, int upvalues) {
    lua_pushcclosure(L, function, upvalues);
    lua_setfield(L, -2, name);
}

}  // namespace

std::uint64_t screen_region_key(const api::ScreenRegion& region) {
    using Kind = api::ScreenRegion::Kind;
    switch (region.kind) {
        case Kind::Full: return 0;
        case Kind::Top: return 1;
        case Kind::Bottom: return 2;
        case Kind::Left: return 3;
        case Kind::Right: return 4;
        case Kind::Custom: break;
    }
    constexpr std::uint64_t k = 0x517CC1B727220A95ull;
    std::uint64_t key = 5;
    // Unsigned arithmetic wraps modulo 2^64. Multiplying before each addition makes the order of
    // the fields count, so swapping x and y generally changes the key.
    for (std::uint64_t part : {region.rect.x, region.rect.y, region.rect.width, region.rect.height}) key = key * k + part;
    return key;
}

// A failed enumeration and an unknown index both give an empty result. Sides are raised to at
// least 1, so a returned size has no zero side.
std::optional<DisplaySize> find_display(std::uint64_t index) {
    const auto displays = resource::screen_service()->enumerate_displays();
    if (!displays) return std::nullopt;
    for (const resource::DisplayInfo& display : *displays)
        if (display.index == index) return DisplaySize{std::max(display.width, 1u), std::max(display.height, 1u)};
    return std::nullopt;
}

void sample_album_art(const resource::AlbumArt& art, std::uint64_t columns, std::uint64_t rows,
                      std::vector<std::int64_t>& out) {
    out.resize(columns * rows);
    const std::uint64_t width = std::max(art.width, 1u);
    const std::uint64_t height = std::max(art.height, 1u);
    const std::uint64_t bytes = art.bgra.size();
    for (std::uint64_t row = 0; row < rows; ++row) {
        // Takes the single pixel nearest the cell's centre, without averaging. With two cells over
        // 100 pixels the centres 0.25 and 0.75 land on 24.75 and 74.25, so pixels 25 and 74 are
        // read.
        const std::uint64_t y = grid_offset(cell_centre(row, rows), height);
        for (std::uint64_t column = 0; column < columns; ++column) {
            const std::uint64_t x = grid_offset(cell_centre(column, columns), width);
            // Assumes rows are packed with no padding between them.
            const std::uint64_t pixel = y * width + x;
            std::int64_t value = 0;
            // A buffer shorter than its stated size, or an empty one, yields 0 (black) for the
            // pixels it lacks instead of reading past the end.
            if (4 * pixel + 2 < bytes) {
                const std::uint8_t* p = art.bgra.data() + 4 * pixel;
                // Packs the bytes as 0xRRGGBB and ignores alpha: blue 10, green 20 and red 30 in
                // hex become 0x302010.
                value = (std::int64_t{p[2]} << 16) | (std::int64_t{p[1]} << 8) | std::int64_t{p[0]};
            }
            out[row * columns + column] = value;
        }
    }
}

void set_screen_global(lua_State* L, const std::shared_ptr<EffectScreenState>& state,
                       const std::shared_ptr<std::atomic<bool>>& ready, std::string_view plugin_id) {
    lua_createtable(L, 0, 2);
    set_function(L, "list_displays", lua::host_function<list_displays_impl>, 0);
    lua::push_shared(L, state, kScreenStateType);
    lua::push_shared(L, ready, kReadyType);
    lua_pushlstring(L, plugin_id.data(), plugin_id.size());
    // The push order sets the upvalue numbers that screen_capture_impl reads (state 1, ready flag
    // 2, plugin id 3), and the count must match the pushes.
    set_function(L, "capture", lua::host_function<screen_capture_impl>, 3);
    lua_setglobal(L, "screen");
}

void set_audio_global(lua_State* L, const std::shared_ptr<EffectAudioState>& state, std::string_view plugin_id) {
    lua_createtable(L, 0, 1);
    lua::push_shared(L, state, kAudioStateType);
    lua_pushlstring(L, plugin_id.data(), plugin_id.size());
    // As with the screen, the order is fixed by audio_capture_impl: state first, then plugin id.
    set_function(L, "capture", lua::host_function<audio_capture_impl>, 2);
    lua_setglobal(L, "audio");
}

void set_media_global(lua_State* L, const std::shared_ptr<EffectAlbumArtState>& state) {
    lua_createtable(L, 0, 1);
    lua::push_shared(L, state, kAlbumArtStateType);
    set_function(L, "album_art", lua::host_function<album_art_impl>, 1);
    lua_setglobal(L, "media");
}

}  // namespace velkora::plugin::effect
