// The LED edit preview methods through `handle_ws_request`, over the real engine and a fake
// controller: parameter checks in their order, and a session from begin to end shown on the
// device's frames.

#include <gtest/gtest.h>

#include "method_rig.hpp"
#include "server/method_router.hpp"

namespace velkora::server {
namespace {

using nlohmann::json;
using test_support::MethodRig;
using test_support::repeated;

// The parameters of a well-formed request for session "s1" on the fixture's one output. `extra`
// replaces keys of the same name and adds the others, so `target({{"port", "COM9"}})` still
// carries "strip" and "s1".
json target(json extra = json::object()) {
    json params{{"port", "COM1"}, {"outputId", "strip"}, {"sessionId", "s1"}};
    params.update(extra);
    return params;
}

// The channel type keeps these colours within 0 to 255; a value out of range, such as 300, has to
// be written as raw JSON by the test.
json colors(std::size_t count, std::uint8_t r = 1, std::uint8_t g = 2, std::uint8_t b = 3) {
    return json(std::vector<json>(count, json{{"r", r}, {"g", g}, {"b", b}}));
}

// gtest builds this fixture anew for each test, so a session begun in one test is unknown to the
// next.
class LedPreviewMethods : public ::testing::Test {
protected:
    LedPreviewMethods() { log = rig.attach("COM1", {manager::testing::linear_output("strip", 4)}); }

    // The controller's LED count changes, in order.
    std::vector<std::pair<std::string, std::uint64_t>> led_counts() {
        // The table's mutex is held for the lookup and the read. The lambda returns the counts by
        // value, so the caller keeps a copy that later changes on the controller do not touch.
        std::lock_guard lock(rig.t.manager->table.mutex);
        return manager::active_controller(rig.t.manager->table.devices.at("COM1"))
            .controller->with([&](manager::Controller&) { return log->led_counts; })
            .value();
    }

    MethodRig rig;
    // Shared with the fake controller, which itself moves into the device table; the log is how
    // the tests still see what reached it.
    std::shared_ptr<manager::testing::FakeControllerLog> log;
};

TEST_F(LedPreviewMethods, AreRegistered) {
    for (const char* method : {"begin_led_edit_preview", "update_led_edit_preview", "keepalive_led_edit_preview",
                               "end_led_edit_preview"})
        EXPECT_TRUE(has_method(method)) << method;
}

TEST_F(LedPreviewMethods, CheckTheirParametersInOrderBeforeTheEngine) {
    // Taken from the parser itself, so the rows below fix the "Invalid colors: " prefix and not
    // the parser's wording.
    const std::string bad_red = api::colors_from_value(json::parse(R"([{"r":300,"g":0,"b":0}])")).error();
    struct Case {
        const char* method;
        json params;
        std::string error;
    };
    // Rows with two faults show the order: with offset 70000 and colors "x" the offset is
    // reported, so it is checked before the colours. A null sessionId counts as missing, while
    // null colors go to the parser and get its error.
    const Case cases[] = {
        {"begin_led_edit_preview", json::object(), "Missing param: port"},
        {"begin_led_edit_preview", {{"port", 1}, {"outputId", 2}}, "Missing param: port"},
        {"keepalive_led_edit_preview", {{"port", "COM1"}, {"sessionId", "s1"}}, "Missing param: outputId"},
        {"end_led_edit_preview", {{"port", "COM1"}, {"outputId", "strip"}, {"sessionId", nullptr}},
         "Missing param: sessionId"},
        {"update_led_edit_preview", nullptr, "Missing param: port"},
        {"update_led_edit_preview", target({{"offset", 65537}}), "offset 65537 exceeds maximum 65536"},
        {"update_led_edit_preview", target({{"offset", 70000}, {"colors", "x"}}), "offset 70000 exceeds maximum 65536"},
        {"update_led_edit_preview", target({{"offset", 3}}), "Missing param: colors"},
        {"update_led_edit_preview", target({{"colors", json::parse(R"([{"r":300,"g":0,"b":0}])")}}),
         "Invalid colors: " + bad_red},
        {"update_led_edit_preview", target({{"colors", nullptr}}),
         "Invalid colors: " + api::colors_from_value(nullptr).error()},
        {"update_led_edit_preview", target({{"colors", colors(65537)}}), "colors length 65537 exceeds maximum 65536"},
        // The parameters are fine; the engine answers.
        {"update_led_edit_preview", target({{"colors", colors(1)}}), "LED edit preview session not found"},
        {"keepalive_led_edit_preview", target(), "LED edit preview session not found"},
        {"end_led_edit_preview", target(), "LED edit preview session not found"},
        {"begin_led_edit_preview", target({{"port", "COM9"}}), "Device not found"},
        {"begin_led_edit_preview", target({{"outputId", "fan"}}), "Output 'fan' not found"},
    };
    // `answer` turns a failure into {"error": message}, so the whole message must match, and a
    // call that succeeds fails the comparison.
    for (const auto& c : cases) EXPECT_EQ(rig.answer(c.method, c.params), MethodRig::error(c.error)) << c.params;
    // With an empty parser message, the 300 row would prove no more than the prefix.
    EXPECT_FALSE(bad_red.empty());
    EXPECT_TRUE(led_counts().empty()) << "nothing reached the controller";
}

TEST_F(LedPreviewMethods, ReadOffsetsThatAreNoUnsignedIntegerAsZeroAndPassTheLimitsToTheEngine) {
    ASSERT_EQ(rig.answer("begin_led_edit_preview", target()), nullptr);
    // Reads the frame the engine stored, not the reply, because an offset read as zero is no error
    // and the reply shows nothing of it.
    const auto offset_of_frame = [&] { return rig.t.manager->edit_previews->edit_preview_frame("COM1", "strip")->offset; };
    for (const json& offset : {json(-3), json("4"), json(2.5), json(nullptr)}) {
        // Offset 7 goes in first, so the 0 found afterwards must come from the update under test
        // and not from the round before.
        ASSERT_EQ(rig.answer("update_led_edit_preview", target({{"offset", 7}, {"colors", colors(1)}})), nullptr);
        EXPECT_EQ(rig.answer("update_led_edit_preview", target({{"offset", offset}, {"colors", colors(1)}})), nullptr)
            << offset;
        EXPECT_EQ(offset_of_frame(), 0u) << offset;
    }
    // 65536 and 65536 colours pass the method's limits; the preview (1,000 LEDs here) refuses them.
    EXPECT_EQ(rig.answer("update_led_edit_preview", target({{"offset", 65536}, {"colors", colors(1)}})),
              MethodRig::error("LED edit preview offset exceeds preview range"));
    // Here the offset is 0 and within range; it is the 65536 colours that run past LED 1000, hence
    // the other message.
    EXPECT_EQ(rig.answer("update_led_edit_preview", target({{"colors", colors(65536)}})),
              MethodRig::error("LED edit preview colors exceed preview range"));
    // An empty list is a valid update: the last accepted one held a single colour, and now the
    // frame holds none.
    EXPECT_EQ(rig.answer("update_led_edit_preview", target({{"colors", json::array()}})), nullptr);
    EXPECT_TRUE(rig.t.manager->edit_previews->edit_preview_frame("COM1", "strip")->colors.empty());
}

TEST_F(LedPreviewMethods, ShowASessionOnTheDeviceAndPutTheCountBackAtTheEnd) {
    ASSERT_EQ(rig.answer("begin_led_edit_preview", target()), nullptr);
    // The list has exactly one entry: attaching the controller set no count, and beginning the
    // session raised the strip from 4 to 1000.
    EXPECT_EQ(led_counts(), (std::vector<std::pair<std::string, std::uint64_t>>{{"strip", 1000}}))
        << "the preview spans the largest total the output allows";

    // Three colours from offset 2 cover LEDs 2, 3 and 4; the other 997 are expected black.
    ASSERT_EQ(rig.answer("update_led_edit_preview", target({{"offset", 2}, {"colors", colors(3, 9, 8, 7)}})), nullptr);
    json expected = repeated(1000, 0, 0, 0);
    for (int i = 2; i < 5; ++i) expected[i] = {9, 8, 7};
    // The runner is a thread of its own and may publish other frames first. The wait passes over
    // those and gives null after ten seconds, which fails the comparison.
    EXPECT_EQ(rig.wait_for_colors("COM1", expected), expected);

    EXPECT_EQ(rig.answer("keepalive_led_edit_preview", target()), nullptr);
    EXPECT_EQ(rig.answer("keepalive_led_edit_preview", target({{"sessionId", "s2"}})),
              MethodRig::error("LED edit preview session id mismatch"));
    // A foreign session id must not end the session: the call with "s1" below still finds it.
    EXPECT_EQ(rig.answer("end_led_edit_preview", target({{"sessionId", "s2"}})),
              MethodRig::error("LED edit preview session id mismatch"));
    EXPECT_EQ(rig.answer("end_led_edit_preview", target()), nullptr);
    // Only the last entry counts here, as the 1000 from the beginning is still in the log. 4 is
    // the count the output was attached with.
    EXPECT_EQ(led_counts().back(), (std::pair<std::string, std::uint64_t>{"strip", 4}));
    // The id is the right one, but with the session gone the answer is "not found" and no longer a
    // mismatch.
    EXPECT_EQ(rig.answer("keepalive_led_edit_preview", target()), MethodRig::error("LED edit preview session not found"));
    // `events` leaves out "device-led-update" by default, so the frames do not count here.
    EXPECT_TRUE(rig.events().empty()) << "the methods publish nothing but the frames";
    // `is_empty` throws when the directory does not exist, so this also needs the rig to have made
    // it.
    EXPECT_TRUE(std::filesystem::is_empty(rig.t.dir.path() / "devices")) << "and save nothing";
}

}  // namespace
}  // namespace velkora::server
