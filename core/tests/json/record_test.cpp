/*
 * Tests the mapping between C++ structs and JSON that is driven by compile-time schemas.
 * Specializations of schema and variants describe the types below; read then works from text and
 * reports positions, while read_value works from a parsed Value and has none. Both take a record
 * as an object or as an array, and the tests hold the two paths against each other where their
 * errors differ. For writing, to_pretty follows the schema order and to_value gives a Value whose
 * keys come out in byte order.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

namespace velkora::json {
namespace {

enum class Action : std::uint8_t { TurnOn, TurnOff, Toggle };

// These initial values do not make a key optional: the schema marks the three fields as required,
// so reading fails without them. They show up when a default Config is written.
struct Capture {
    std::uint32_t max_pixels = 2304;
    std::uint8_t fps = 30;
    std::string method = "dxgi";
};

struct Binding {
    Action action = Action::TurnOn;
    std::optional<std::string> accelerator;
};

// The two default bindings let the tests tell an absent key, which leaves two, from an empty list.
struct Config {
    std::uint32_t schema_version = 2;
    Capture capture;
    bool linked = false;
    std::vector<Binding> bindings = {{Action::TurnOn, std::nullopt}, {Action::Toggle, "Ctrl+L"}};
};

// Its fields cover the schema options that the other records do not use.
struct Labelled {
    std::string name;
    std::optional<std::uint64_t> index;
    std::optional<std::string> note;
    std::size_t count = 0;
    std::map<std::string, Value> params;
};

}  // namespace

// A template cannot be specialized inside an unnamed namespace that does not enclose its primary,
// so that namespace is closed for the specializations and opened again after them. They also have
// to come before the first use that would instantiate the template.
template <>
inline constexpr auto variants<Action> =
    enumeration<Action>({{"TurnOn", Action::TurnOn}, {"TurnOff", Action::TurnOff}, {"Toggle", Action::Toggle}});

// The order of the fields here is also the order of the array form and of the pretty text: [1, 2,
// "x"] gives maxPixels 1, fps 2 and method "x".
template <>
inline constexpr auto schema<Capture> = record("Capture", required("maxPixels", &Capture::max_pixels),
                                               required("fps", &Capture::fps), required("method", &Capture::method));

template <>
inline constexpr auto schema<Binding> =
    record("Binding", required("action", &Binding::action), optional("accelerator", &Binding::accelerator));

// A defaulted field keeps the struct's initial value when its key is absent, and it is still
// written, unlike an empty optional one.
template <>
inline constexpr auto schema<Config> =
    record("Config", required("schemaVersion", &Config::schema_version), required("capture", &Config::capture),
           defaulted("linked", &Config::linked), defaulted("bindings", &Config::bindings));

// The alias is accepted when reading, but the field is written as name. An empty index is left out
// while an empty note is written as null, and an empty params map is omitted. The expecting call
// sets the type name that errors show for count.
template <>
inline constexpr auto schema<Labelled> = record(
    "Labelled", required("name", &Labelled::name).alias("label"), optional("index", &Labelled::index),
    optional("note", &Labelled::note).write_null(), defaulted("count", &Labelled::count).expecting("usize"),
    defaulted("params", &Labelled::params).omit_if([](const std::map<std::string, Value>& m) { return m.empty(); }));

namespace {

template <class T>
std::string text_error(std::string_view text) {
    auto r = read<T>(text);
    return r ? std::string("<read>") : r.error();
}

// The text becomes a Value before the record is read, so positions are gone by then and the errors
// carry none.
template <class T>
std::string value_error(std::string_view text) {
    auto r = read_value<T>(Value::parse(text));
    return r ? std::string("<read>") : r.error();
}

TEST(JsonRecord, ReportsTypeAndWidthErrorsFromText) {
    // A bad number is reported at its last digit, so 256 in columns 22 to 24 gives column 24. A
    // sequence is refused before its bracket is consumed, which gives column 21 for a bracket in
    // column 22. A repeated key fails at its closing quote, before its second value is read.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"maxPixels":1,"fps":256,"method":"x"})", "invalid value: integer `256`, expected u8 at line 1 column 24"},
        {R"({"maxPixels":1,"fps":30.0,"method":"x"})", "invalid type: floating point `30.0`, expected u8 at line 1 column 25"},
        {R"({"maxPixels":1,"fps":"30","method":"x"})", "invalid type: string \"30\", expected u8 at line 1 column 25"},
        {R"({"maxPixels":-1,"fps":1,"method":"x"})", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
        {R"({"maxPixels":1,"fps":1,"method":null})", "invalid type: null, expected a string at line 1 column 36"},
        {R"({"maxPixels":1,"fps":[1],"method":"x"})", "invalid type: sequence, expected u8 at line 1 column 21"},
        {R"({"maxPixels":1,"fps":2})", "missing field `method` at line 1 column 23"},
        {R"({"fps":1,"fps":2})", "duplicate field `fps` at line 1 column 14"},
        {"{\n  \"fps\": 1,\n  \"fps\": 2\n}", "duplicate field `fps` at line 3 column 7"},
        {R"("x")", "invalid type: string \"x\", expected struct Capture at line 1 column 3"},
        {R"({"maxPixels":1,"fps":2,"method":"x",})", "trailing comma at line 1 column 37"},
        {R"({"maxPixels":1,"fps":2,"method":"x"} x)", "trailing characters at line 1 column 38"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(text_error<Capture>(text), error) << text;
}

TEST(JsonRecord, ReadsTheArrayForm) {
    auto c = read<Capture>(R"([1, 2, "x"])");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->max_pixels, 1u);
    EXPECT_EQ(c->method, "x");
    // Defaulted keys take their defaults when a short array ends before them.
    auto cfg = read<Config>(R"([7, [1, 2, "m"]])");
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->schema_version, 7u);
    // The array ended after capture, so linked and bindings were filled from the defaults.
    EXPECT_EQ(cfg->bindings.size(), 2u);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[1,2]", "invalid length 2, expected struct Capture with 3 elements at line 1 column 5"},
        {R"([1,2,"x",4])", "trailing characters at line 1 column 10"},
        {R"([1,2,"x",])", "trailing comma at line 1 column 10"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(text_error<Capture>(text), error) << text;
    // The first number counts the elements that were read and the second counts the fields of the
    // schema, including those that may be left out. It fails because capture, the second field, is
    // required.
    EXPECT_EQ(text_error<Config>("[2]"), "invalid length 1, expected struct Config with 4 elements at line 1 column 3");
    EXPECT_EQ(text_error<Binding>("[]"), "invalid length 0, expected struct Binding with 2 elements at line 1 column 2");
}

TEST(JsonRecord, ReadsEnumerationsAsNamesOrSingleKeyObjects) {
    auto b = read<Binding>(R"({"action":{"Toggle":null}})");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->action, Action::Toggle);
    auto v = read_value<Binding>(Value::parse(R"({"action":{"TurnOff":null}})"));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->action, Action::TurnOff);
    // Names match with case, so "turnon" is unknown. From text the object form is read as it
    // comes, and a second key fails right after the first value, in column 24, with no count of
    // keys.
    const std::pair<std::string_view, std::string_view> text_cases[] = {
        {R"({"action":"Nope"})", "unknown variant `Nope`, expected one of `TurnOn`, `TurnOff`, `Toggle` at line 1 column 16"},
        {R"({"action":"turnon"})", "unknown variant `turnon`, expected one of `TurnOn`, `TurnOff`, `Toggle` at line 1 column 18"},
        {R"({"action":{"Toggle":1}})", "invalid type: integer `1`, expected unit at line 1 column 21"},
        {R"({"action":{"Toggle":null,"x":null}})", "expected value at line 1 column 24"},
        {R"({"action":5})", "expected value at line 1 column 11"},
        {R"({"action":null})", "expected value at line 1 column 11"},
    };
    for (auto [text, error] : text_cases) EXPECT_EQ(text_error<Binding>(text), error) << text;
    // Here the whole object is known beforehand, so its size is checked first: no key and two keys
    // give the same error. The wording for the number 5 also differs from that of the text path.
    const std::pair<std::string_view, std::string_view> value_cases[] = {
        {R"({"action":{}})", "invalid value: map, expected map with a single key"},
        {R"({"action":{"Toggle":null,"TurnOn":null}})", "invalid value: map, expected map with a single key"},
        {R"({"action":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"action":"TurnOn","accelerator":3})", "invalid type: integer `3`, expected a string"},
    };
    for (auto [text, error] : value_cases) EXPECT_EQ(value_error<Binding>(text), error) << text;
}

TEST(JsonRecord, ValueReadsVisitKeysInByteOrderAndHaveNoPositions) {
    // In the first case both values are wrong, and fps is reported because it sorts before
    // maxPixels. For missing fields the schema order counts: {"fps":1} lacks two and names
    // maxPixels. An extra array element has a length error here but is "trailing characters" in
    // text.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"maxPixels":"x","fps":"y","method":"m"})", "invalid type: string \"y\", expected u8"},
        {R"({"maxPixels":1,"fps":256,"method":"m"})", "invalid value: integer `256`, expected u8"},
        {R"({"fps":1})", "missing field `maxPixels`"},
        {R"([1,2,"m",4])", "invalid length 4, expected fewer elements in array"},
        {R"([1,2])", "invalid length 2, expected struct Capture with 3 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct Capture"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(value_error<Capture>(text), error) << text;
    EXPECT_EQ(value_error<Config>(R"({"schemaVersion":1,"capture":"x"})"), "invalid type: string \"x\", expected struct Capture");
    // Both keys stand for one field, and the error gives its main name, not the alias.
    EXPECT_EQ(value_error<Labelled>(R"({"name":"a","label":"b"})"), "duplicate field `name`");
}

TEST(JsonRecord, HandlesAliasesOptionalsAndSkippedKeys) {
    // The undeclared junk value has nested parts, which must be skipped whole for count after it
    // to be found.
    auto l = read<Labelled>(R"({"label":"x","index":null,"junk":{"deep":[1,{"a":[]}]},"count":3})");
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->name, "x");
    EXPECT_FALSE(l->index);
    EXPECT_EQ(l->count, 3u);
    // Undeclared keys are lost on the next write; an optional written as null stays a key.
    EXPECT_EQ(write_compact(to_value(*l)), R"({"count":3,"name":"x","note":null})");
    EXPECT_EQ(text_error<Labelled>(R"({"name":"a","label":"b"})"), "duplicate field `name` at line 1 column 19");
    EXPECT_EQ(text_error<Labelled>(R"({"name":"a","count":-1})"), "invalid value: integer `-1`, expected usize at line 1 column 22");
}

TEST(JsonRecord, SkipsAnUndeclaredValueOfAnyDepthWithoutRecursion) {
    // One stack frame for each level would overflow a usual stack at this depth, so the test
    // passes with a skip that keeps its own count.
    constexpr std::size_t depth = 1'000'000;
    std::string text = R"({"name":"a","junk":)";
    text.append(depth, '[');
    text.append(depth, ']');
    text += "}";
    auto l = read<Labelled>(text);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->name, "a");
    // A declared raw value still has the depth limit: the record and `params` take two of the 127 levels.
    std::string deep = R"({"name":"a","params":{"p":)" + std::string(127, '[') + std::string(127, ']') + "}}";
    // The 26 characters before the brackets open two levels. The 126th bracket, in column 152,
    // would open level 128 and fails, although 127 brackets alone would parse.
    EXPECT_EQ(text_error<Labelled>(deep), "recursion limit exceeded at line 1 column 152");
}

// The holder's config differs from a default Config in each field, so the test can see which of
// the two a result started from.
struct Holder {
    Config config{3, {1, 2, "m"}, true, {}};
};

}  // namespace

template <>
inline constexpr auto schema<Holder> = record("Holder", defaulted("config", &Holder::config));

namespace {

TEST(JsonRecord, AGivenNestedRecordStartsFromItsOwnDefaults) {
    // The holder starts with no bindings; a config given without bindings has the config's two.
    for (auto text : {R"({"config":{"schemaVersion":1,"capture":[1,2,"x"]}})", R"({"config":[1,[1,2,"x"]]})"}) {
        auto h = read<Holder>(text);
        ASSERT_TRUE(h) << h.error();
        EXPECT_EQ(h->config.bindings.size(), 2u) << text;
        EXPECT_FALSE(h->config.linked) << text;
        // The same text goes through the Value path, which must follow the same rule.
        auto v = read_value<Holder>(Value::parse(text));
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->config.bindings.size(), 2u) << text;
    }
    auto absent = read<Holder>("{}");
    ASSERT_TRUE(absent);
    // Without the key nothing is read into config, so the holder's own value with its empty list
    // stays.
    EXPECT_TRUE(absent->config.bindings.empty());
}

TEST(JsonRecord, PrettyTextRoundTripsByteForByte) {
    Config cfg;
    const std::string text = to_pretty(cfg);
    // The first binding has no accelerator key at all, while linked is written although it holds
    // its default. Keys follow the schema, so schemaVersion comes first.
    EXPECT_EQ(text,
              "{\n"
              "  \"schemaVersion\": 2,\n"
              "  \"capture\": {\n"
              "    \"maxPixels\": 2304,\n"
              "    \"fps\": 30,\n"
              "    \"method\": \"dxgi\"\n"
              "  },\n"
              "  \"linked\": false,\n"
              "  \"bindings\": [\n"
              "    {\n"
              "      \"action\": \"TurnOn\"\n"
              "    },\n"
              "    {\n"
              "      \"action\": \"Toggle\",\n"
              "      \"accelerator\": \"Ctrl+L\"\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = read<Config>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(to_pretty(*back), text);
    // The same data written through to_value is sorted by key at both levels, which puts bindings
    // first and accelerator before action.
    EXPECT_EQ(write_compact(to_value(*back)),
              R"({"bindings":[{"action":"TurnOn"},{"accelerator":"Ctrl+L","action":"Toggle"}],"capture":{"fps":30,"maxPixels":2304,"method":"dxgi"},"linked":false,"schemaVersion":2})");
}

}  // namespace
}  // namespace velkora::json
