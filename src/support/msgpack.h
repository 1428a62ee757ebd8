// MessagePack for the core's JSON values: the exact byte forms that journals
// keep (payload envelopes of cache entries and steps), and a reader that
// refuses bad or too deeply nested input with an error value.
//
// Written forms, fixed because stored bytes outlive processes: nil, true and
// false; non-negative integers in the smallest unsigned form and negative ones
// in the smallest signed form; every float as float64; str, array and map in
// their smallest length form; object members in ascending byte order of their
// keys. (A general-purpose encoder that shortens lossless floats to float32
// would write other bytes for the same value.)
//
// Nesting: the outermost array or map is level 1; a container that would be
// at level kMsgpackMaxDepth (the 1024th) is refused on reading and on writing,
// so the reader never recurses without bound and everything written can be
// read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace varn {

inline constexpr std::size_t kMsgpackMaxDepth = 1024;

// ---------------------------------------------------------------------------
// Writing.

// The MessagePack bytes of `value`. Fails only for what has no MessagePack
// form here: a binary or discarded JSON value, a text or container longer than
// 2^32-1, or nesting that reaches kMsgpackMaxDepth.
std::expected<std::vector<uint8_t>, std::string> encode_msgpack(const Json& value);

// Appends `value` to `out`, as encode_msgpack; `level` is the nesting level a
// container written here has (1 at the top, 2 inside a hand-written map such
// as an envelope). On failure `out` may hold a partial value.
std::expected<void, std::string> append_msgpack(std::vector<uint8_t>& out, const Json& value,
                                                std::size_t level = 1);

// Pieces for writing a structure by hand (an envelope map): headers and
// strings in their smallest form. Lengths above 2^32-1 are a broken
// invariant of the caller (InternalError).
void append_msgpack_map_header(std::vector<uint8_t>& out, std::size_t entries);
void append_msgpack_array_header(std::vector<uint8_t>& out, std::size_t elements);
void append_msgpack_string(std::vector<uint8_t>& out, std::string_view text);

// ---------------------------------------------------------------------------
// Reading.

enum class MsgpackType {
  nil,
  boolean,
  unsigned_int,  // positive fixint, uint 8/16/32/64
  signed_int,    // negative fixint, int 8/16/32/64 (which may hold a non-negative value)
  float32,
  float64,
  str,
  bin,
  array,
  map,
  ext,
};

// One marker of the input with what it carries. For str, bin and ext the
// body has been consumed and `data` views it inside the input; for array and
// map only the header has been consumed and `length` counts the elements (or
// entries) that follow.
struct MsgpackToken {
  MsgpackType type = MsgpackType::nil;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  uint64_t length = 0;
  std::span<const uint8_t> data;
  int8_t ext_type = 0;
};

// How a token is named in decoder error texts ("unit value", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "byte
// array", "sequence", "map", "extension type").
std::string describe_msgpack_token(const MsgpackToken& token);

// A cursor over MessagePack input. It views the input, which must outlive it.
// Every operation either consumes what it reads or fails; after a failure
// the position is unspecified.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const uint8_t> input) : input_(input) {}

  // Reads the next marker (and the body of a str, bin or ext).
  std::expected<MsgpackToken, std::string> next_token();

  // Reads one complete value as a JSON value; `level` is the nesting level a
  // container read here has. Refused: bin and ext values, map keys that are
  // not strings, strings that are not UTF-8, nesting at kMsgpackMaxDepth.
  // A non-finite float reads as null; a key given twice keeps its last value.
  std::expected<Json, std::string> read_json(std::size_t level = 1);

  // As read_json, for a value whose first token has already been read.
  std::expected<Json, std::string> read_json_from(const MsgpackToken& token, std::size_t level);

  // Skips one complete value of any type (bin, ext and any map keys included),
  // with the same nesting limit.
  std::expected<void, std::string> skip(std::size_t level = 1);
  std::expected<void, std::string> skip_from(const MsgpackToken& token, std::size_t level);

  std::size_t offset() const { return offset_; }
  bool at_end() const { return offset_ == input_.size(); }

 private:
  std::expected<std::span<const uint8_t>, std::string> take(std::size_t count);
  template <typename T>
  std::expected<T, std::string> take_big_endian();
  // A big-endian integer of `width` bytes (1, 2, 4 or 8).
  std::expected<uint64_t, std::string> take_unsigned(std::size_t width);
  std::expected<int64_t, std::string> take_signed(std::size_t width);

  // The tokens that read more than their marker and its width: a str or bin
  // with its body, an ext with its type and body, a container's header.
  std::expected<MsgpackToken, std::string> body_token(MsgpackType type, uint64_t length);
  std::expected<MsgpackToken, std::string> ext_token(uint64_t length);
  std::expected<MsgpackToken, std::string> container_token(MsgpackType type, uint64_t count);
  // One of those whose length, of `width` bytes, follows the marker.
  std::expected<MsgpackToken, std::string> sized_token(MsgpackType type, std::size_t width);
  // A float, uint or int whose value, of the width its marker names, follows.
  std::expected<MsgpackToken, std::string> number_token(uint8_t marker);

  std::span<const uint8_t> input_;
  std::size_t offset_ = 0;
};

// Exactly one value filling the whole input, as a JSON value.
std::expected<Json, std::string> decode_msgpack(std::span<const uint8_t> input);

}  // namespace varn
