// The record decoder on its own: small record tables built here, so the rules
// (forms, member order, presence, messages, paths) are checked apart from the
// policy schema.
#include "policy/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varn {
namespace {

using decode::Record;

// Keys are joined with dots, indices go in brackets with no dot before them, variants render like
// keys, unknown segments as "?", and an empty path as ".". Keys are neither quoted nor escaped, so
// a key holding a dot or space renders as-is and an empty key leaves two dots side by side.
TEST(FieldPath, Renders) {
  using S = PathSegment;
  struct Case {
    std::vector<PathSegment> segments;
    std::string text;
  } cases[] = {
      {{}, "."},
      {{S::key("target")}, "target"},
      {{S::key("target"), S::key("api.example.com"), S::key("retry"), S::key("on"), S::at(2)},
       "target.api.example.com.retry.on[2]"},
      {{S::at(1), S::key("target")}, "[1].target"},
      {{S::key("target"), S::key("x"), S::key("fallback"), S::at(0)}, "target.x.fallback[0]"},
      {{S::key("target"), S::key("a b"), S::key("retry"), S::key("on"), S::at(2)}, "target.a b.retry.on[2]"},
      {{S::at(0), S::at(12)}, "[0][12]"},
      {{S::key("scope"), S::variant("memory")}, "scope.memory"},
      {{S::key("m"), S::unknown(), S::key("k")}, "m.?.k"},
      {{S::unknown()}, "?"},
      {{S::key("")}, ""},
      {{S::key("target"), S::key(""), S::key("timeout")}, "target..timeout"},
  };
  // Each case is checked both through to_string and through the fmt formatter, so the two
  // renderings must agree.
  for (const auto& c : cases) {
    const FieldPath path(c.segments);
    EXPECT_EQ(path.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", path), c.text);
  }
}

// One name is shown alone, two are joined with "or", and three or more get a "one of" list,
// keeping the order given.
TEST(OneOf, ListsNames) {
  EXPECT_EQ(decode::one_of({"a"}), "`a`");
  EXPECT_EQ(decode::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(decode::one_of({"always", "dev", "off"}), "one of `always`, `dev`, `off`");
}

// Test records: one with every kind of presence, and small ones for the
// length texts.
enum class Colour { red, green, blue };

// Sample has one member for each kind of presence: required (count, name), nullable (note, colour,
// weights), defaulted by its initializer (flag, sizes). Its members also cover numbers, text,
// lists, an enumeration and a map.
struct Sample {
  std::uint32_t count = 0;
  std::string name;
  std::optional<std::string> note;
  bool flag = true;
  std::vector<std::uint64_t> sizes;
  std::optional<Colour> colour;
  std::optional<std::map<std::string, double, std::less<>>> weights;

  // The defaulted comparison lets each test check a whole decoded record against one expected
  // value.
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Single {
  std::string only;
  friend bool operator==(const Single&, const Single&) = default;
};

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// The schema is built once, on first call. The chained calls build a temporary that is moved into
// the static. The order of the required and field calls sets the position of each member in
// sequence form and the order of names in unknown-field messages.
const Record<Sample>& sample() {
  using namespace decode;
  static const Record<Sample> schema = std::move(
      Record<Sample>("Sample")
          .required("count", &Sample::count, nonzero_u32())
          .required("name", &Sample::name, text())
          .field("note", &Sample::note, nullable(text()))
          .field("flag", &Sample::flag, boolean())
          .field("sizes", &Sample::sizes, list_of(nonzero_u64()))
          .field("colour", &Sample::colour,
                 nullable(enumeration<Colour>({{"red", Colour::red}, {"green", Colour::green}, {"blue", Colour::blue}})))
          .field("weights", &Sample::weights, nullable(map_of(f64()))));
  return schema;
}

// Single has exactly one field, which checks the singular "1 element" wording and the
// two-name-free "expected `only`" message.
const Record<Single>& single() {
  static const Record<Single> schema =
      std::move(Record<Single>("Single").required("only", &Single::only, decode::text()));
  return schema;
}

// Empty declares no fields at all, for the "there are no fields" message and for empty object and
// array input.
const Record<Empty>& empty() {
  static const Record<Empty> schema{"Empty"};
  return schema;
}

// The "root" segment is pushed first, so every error path below begins with "root". The decoder
// shares this one FieldPath and must pop whatever it pushed, on failure as well as success. The
// check after the read fails the test if it does not.
template <class R>
decode::Result<R> read(const Record<R>& schema, const std::string& text) {
  FieldPath path;
  path.push(PathSegment::key("root"));
  auto result = schema.read(Json::parse(text), path);
  EXPECT_EQ(path.to_string(), "root") << "the shared path must be restored";
  return result;
}

// Both forms must give the same Sample. The u64 maximum in sizes must survive exactly, the integer
// 1 in weights is read as a double, and colour is written as a map in member form but as a plain
// string in sequence form.
TEST(RecordDecoder, ReadsMemberAndSequenceForms) {
  Sample expected;
  expected.count = 7;
  expected.name = "n";
  expected.note = "hi";
  expected.flag = false;
  expected.sizes = {1, 18446744073709551615ULL};
  expected.colour = Colour::blue;
  expected.weights = std::map<std::string, double, std::less<>>{{"a", 1.0}, {"b", 0.5}};

  // Keys are written in an order different from the declaration order, which shows that member
  // order in the input does not matter.
  const auto members = read(sample(),
                            R"({"weights": {"b": 0.5, "a": 1}, "sizes": [1, 18446744073709551615], "note": "hi",
                                "name": "n", "flag": false, "count": 7, "colour": {"blue": null}})");
  ASSERT_TRUE(members.has_value()) << members.error().message;
  EXPECT_EQ(*members, expected);

  const auto sequence = read(sample(), R"([7, "n", "hi", false, [1, 18446744073709551615], "blue", {"a": 1, "b": 0.5}])");
  ASSERT_TRUE(sequence.has_value()) << sequence.error().message;
  EXPECT_EQ(*sequence, expected);

  // Absent and null optional members are unset; absent defaulted ones keep
  // their initial values.
  const auto minimal = read(sample(), R"({"count": 1, "name": "", "note": null})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, (Sample{1, "", std::nullopt, true, {}, std::nullopt, std::nullopt}));
  // A sequence shorter than the record is accepted once the required members are present. The
  // missing trailing elements act like absent members.
  const auto short_sequence = read(sample(), R"([1, "x", null])");
  ASSERT_TRUE(short_sequence.has_value());
  EXPECT_EQ(*short_sequence, (Sample{1, "x", std::nullopt, true, {}, std::nullopt, std::nullopt}));

  // A record with no fields accepts both an empty object and an empty array.
  EXPECT_TRUE(read(empty(), "{}").has_value());
  EXPECT_TRUE(read(empty(), "[]").has_value());
}

// Each failure case gives the input, the expected rendered path (which starts at "root") and the
// exact message.
struct Failure {
  std::string input;
  std::string path;
  std::string message;
};

// ASSERT_FALSE returns only from this helper, so an input that decodes when it should not ends the
// remaining cases of the list.
void expect_failures(const Record<Sample>& schema, const std::vector<Failure>& failures) {
  for (const auto& f : failures) {
    const auto result = read(schema, f.input);
    ASSERT_FALSE(result.has_value()) << f.input;
    EXPECT_EQ(result.error().path.to_string(), f.path) << f.input;
    EXPECT_EQ(result.error().message, f.message) << f.input;
  }
}

// Only the first failure is reported. Members are read in byte order of their keys and checked for
// unknown names and bad values as they are reached. A missing required field is reported after all
// present members were read. Sequence form checks each element before the length.
TEST(RecordDecoder, ReportsTheFirstFailureWithItsPath) {
  expect_failures(
      sample(),
      {
          // Wrong kind for the record itself.
          {"null", "root", "invalid type: null, expected struct Sample"},
          {"5", "root", "invalid type: integer `5`, expected struct Sample"},
          {"\"x\"", "root", "invalid type: string \"x\", expected struct Sample"},
          {"2.5", "root", "invalid type: floating point `2.5`, expected struct Sample"},
          // Unknown and missing fields.
          {R"({"count": 1, "name": "n", "nmae": 1})", "root.nmae",
           "unknown field `nmae`, expected one of `count`, `name`, `note`, `flag`, `sizes`, `colour`, `weights`"},
          {R"({"name": "n"})", "root", "missing field `count`"},
          {R"({})", "root", "missing field `count`"},
          {R"({"count": 1})", "root", "missing field `name`"},
          // Members are visited in byte order of their keys: "Z" < "count" < "name".
          {R"({"name": 5, "count": 0, "Z": 1})", "root.Z",
           "unknown field `Z`, expected one of `count`, `name`, `note`, `flag`, `sizes`, `colour`, `weights`"},
          {R"({"name": 5, "count": 0})", "root.count", "invalid value: integer `0`, expected a nonzero u32"},
          {R"({"name": 5, "count": 1})", "root.name", "invalid type: integer `5`, expected a string"},
          // A missing field is only reported after every present member is read.
          {R"({"flag": 1})", "root.flag", "invalid type: integer `1`, expected a boolean"},
          // Numbers.
          {R"({"count": -1, "name": ""})", "root.count", "invalid value: integer `-1`, expected a nonzero u32"},
          {R"({"count": 4294967296, "name": ""})", "root.count",
           "invalid value: integer `4294967296`, expected a nonzero u32"},
          {R"({"count": 3.0, "name": ""})", "root.count", "invalid type: floating point `3.0`, expected a nonzero u32"},
          {R"({"count": "3", "name": ""})", "root.count", "invalid type: string \"3\", expected a nonzero u32"},
          {R"({"count": 1, "name": "", "sizes": [1, 0]})", "root.sizes[1]",
           "invalid value: integer `0`, expected a nonzero u64"},
          {R"({"count": 1, "name": "", "sizes": [-9223372036854775808]})", "root.sizes[0]",
           "invalid value: integer `-9223372036854775808`, expected a nonzero u64"},
          {R"({"count": 1, "name": "", "sizes": [1.5]})", "root.sizes[0]",
           "invalid type: floating point `1.5`, expected a nonzero u64"},
          {R"({"count": 1, "name": "", "sizes": {"a": 1}})", "root.sizes", "invalid type: map, expected a sequence"},
          {R"({"count": 1, "name": "", "weights": [1]})", "root.weights", "invalid type: sequence, expected a map"},
          {R"({"count": 1, "name": "", "weights": {"x y.z": "1"}})", "root.weights.x y.z",
           "invalid type: string \"1\", expected f64"},
          {R"({"count": 1, "name": "", "flag": null})", "root.flag", "invalid type: null, expected a boolean"},
          // Enumerations.
          {R"({"count": 1, "name": "", "colour": "Red"})", "root.colour",
           "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
          {R"({"count": 1, "name": "", "colour": {"pink": null}})", "root.colour",
           "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
          {R"({"count": 1, "name": "", "colour": {"pink": 1}})", "root.colour",
           "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
          {R"({"count": 1, "name": "", "colour": {"red": 1}})", "root.colour.red",
           "invalid type: integer `1`, expected unit"},
          {R"({"count": 1, "name": "", "colour": {"red": []}})", "root.colour.red",
           "invalid type: sequence, expected unit"},
          {R"({"count": 1, "name": "", "colour": {}})", "root.colour",
           "invalid value: map, expected map with a single key"},
          {R"({"count": 1, "name": "", "colour": {"red": null, "blue": null}})", "root.colour",
           "invalid value: map, expected map with a single key"},
          {R"({"count": 1, "name": "", "colour": 5})", "root.colour",
           "invalid type: integer `5`, expected string or map"},
          {R"({"count": 1, "name": "", "colour": ["red"]})", "root.colour",
           "invalid type: sequence, expected string or map"},
          // Sequence form.
          {R"([])", "root", "invalid length 0, expected struct Sample with 7 elements"},
          {R"([1])", "root", "invalid length 1, expected struct Sample with 7 elements"},
          {R"([0])", "root[0]", "invalid value: integer `0`, expected a nonzero u32"},
          {R"([1, "n", null, true, [], null, null, 8])", "root", "invalid length 8, expected fewer elements in array"},
          // An element failure comes before the length check.
          {R"([1, "n", null, "t", [], null, null, 8])", "root[3]", "invalid type: string \"t\", expected a boolean"},
      });
}

// These cover wording that depends on counts: singular "element", a single expected name without
// "one of", a record with no fields, and an enumeration with no variants.
TEST(RecordDecoder, LengthAndNameTextsOfSmallRecords) {
  const auto single_empty = read(single(), "[]");
  ASSERT_FALSE(single_empty.has_value());
  EXPECT_EQ(single_empty.error().message, "invalid length 0, expected struct Single with 1 element");
  const auto single_unknown = read(single(), R"({"x": 1})");
  ASSERT_FALSE(single_unknown.has_value());
  EXPECT_EQ(single_unknown.error().message, "unknown field `x`, expected `only`");

  const auto empty_unknown = read(empty(), R"({"x": 1})");
  ASSERT_FALSE(empty_unknown.has_value());
  EXPECT_EQ(empty_unknown.error().message, "unknown field `x`, there are no fields");
  EXPECT_EQ(empty_unknown.error().path.to_string(), "root.x");
  const auto empty_long = read(empty(), "[null]");
  ASSERT_FALSE(empty_long.has_value());
  EXPECT_EQ(empty_long.error().message, "invalid length 1, expected fewer elements in array");

  // An enumeration built from an empty table has nothing to list, so the message says so instead
  // of naming choices.
  const auto none = decode::enumeration<Colour>({});
  FieldPath path;
  const auto unknown = none(Json("red"), path);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown variant `red`, there are no variants");
}

TEST(RecordDecoder, RecordWideDefaultFillsAbsentMembers) {
  const Record<Sample> schema = std::move(
      Record<Sample>("Sample", [] { return Sample{9, "dflt", "note", false, {4}, Colour::green, std::nullopt}; })
          .field("count", &Sample::count, decode::nonzero_u32())
          .field("name", &Sample::name, decode::text()));
  const auto partial = read(schema, R"({"count": 2})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (Sample{2, "dflt", "note", false, {4}, Colour::green, std::nullopt}));
  // In sequence form, [3] sets the first declared member, count, and the factory fills the rest.
  const auto sequence = read(schema, R"([3])");
  ASSERT_TRUE(sequence.has_value());
  EXPECT_EQ(sequence->count, 3u);
  EXPECT_EQ(sequence->name, "dflt");
  // A default is for an absent member only; null is read as the type.
  const auto null_member = read(schema, R"({"name": null})");
  ASSERT_FALSE(null_member.has_value());
  EXPECT_EQ(null_member.error().message, "invalid type: null, expected a string");
}

// checked runs the transform after the inner decoder accepts a value. It turns the transform's
// error string into a failure at the path of that value. Example: [2, 8] gives {1, 4}. In [2, 3]
// the 3 is odd and fails at "[1]" with "3 is odd", not at the list itself.
TEST(RecordDecoder, CheckedReportsAtTheValuePath) {
  const auto even = decode::checked(decode::nonzero_u64(), [](std::uint64_t n) -> std::expected<std::uint64_t, std::string> {
    if (n % 2 != 0) return std::unexpected(fmt::format("{} is odd", n));
    return n / 2;
  });
  const auto halves = decode::list_of(even);
  FieldPath path;
  const auto ok = halves(Json::parse("[2, 8]"), path);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{1, 4}));
  const auto odd = halves(Json::parse("[2, 3]"), path);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().path.to_string(), "[1]");
  EXPECT_EQ(odd.error().message, "3 is odd");
  // The list decoder must leave the caller's path as it found it, even after a failure inside an
  // element.
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace varn
