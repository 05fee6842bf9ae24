// The byte-level JSON text scanner shared by the document reader, the request-line reader and
// the record-from-text reader. It walks the text with an index (the number of bytes consumed)
// and stamps each fault either *here* (at the last byte consumed) or *next* (at the byte about
// to be read). Semantic faults (a missing field, a wrong type) are made without a position and
// get one when they leave the read of the value that holds them (`fix`). Line and column are
// computed only when a fault is turned into a JsonError.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/json.hpp"

namespace zv::json_text {

struct Fault {
  std::string message;
  std::optional<std::size_t> offset;  // bytes consumed when stamped; none yet for semantic faults
};

template <class T>
using Read = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(std::string message) {
  return std::unexpected(Fault{std::move(message), std::nullopt});
}

// How an object that names a key twice is read into a generic value.
enum class Duplicates { LastWins, Fail };

// How deep a record's free JSON value (metadata, details and the like) may nest, counted from the
// value itself: an array or object that is the value is its first level. Every way in holds a
// free value to this wherever it sits (a request's params, a document's records), so whatever the
// engine accepts and stores, a document carrying it reads back.
inline constexpr int kFreeValueDepth = 123;

// Whether a value nests at most kFreeValueDepth levels (for free values read from a Json value).
bool within_free_value_depth(const Json& value);

class Cursor {
 public:
  // Levels of nesting allowed for read values; the outermost array or object is the first.
  static constexpr int kMaxDepth = 127;

  explicit Cursor(std::string_view text, int max_depth = kMaxDepth)
      : text_(text), remaining_depth_(max_depth) {}

  std::string_view text() const { return text_; }
  std::size_t consumed() const { return i_; }
  // The next byte, or -1 at the end.
  int peek() const { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : -1; }
  void eat() { ++i_; }
  // Skips blanks, tabs, line feeds and carriage returns; then as peek().
  int peek_ws();

  std::unexpected<Fault> here(std::string message) const;
  std::unexpected<Fault> next(std::string message) const;
  // Gives a fault without a position the current one.
  Fault fix(Fault f) const;
  JsonError to_error(const Fault& f) const;

  // The depth budget: enter() before consuming a `[` or `{` that is read (not skipped).
  Read<void> enter();
  void leave() { ++remaining_depth_; }

  // Literal tail after its first byte was consumed ("ull", "rue", "alse").
  Read<void> parse_ident(std::string_view rest);
  // A string after its opening quote was consumed; escapes decoded, surrogates checked.
  Read<std::string> parse_string_body();
  // A number; for a negative one the `-` was consumed. Unsigned, signed or double as read.
  Read<Json> parse_number(bool positive);
  // Any value, nested up to the depth budget.
  Read<Json> parse_value(Duplicates duplicates);
  // A record's free value: nested up to kFreeValueDepth levels below the place it sits, however
  // much of the budget the levels around it have used. Repeated keys: the last one wins.
  Read<Json> parse_free_value();
  // Any value, checked for syntax only, without a depth limit and without recursion.
  Read<void> skip_value();

  // For a value of the wrong kind: consumes a scalar whole and gives the invalid-type fault
  // stamped after it; a `[` or `{` is left unconsumed (the stamp is the byte before it); any
  // other byte is "expected value".
  Fault invalid_type_here(std::string_view expected);

  // Member and element stepping. `first` is true until the first member or element was met.
  // next_key: true when a key follows (its quote not yet consumed), false at `}` (not consumed).
  Read<bool> next_key(bool& first);
  Read<void> object_colon();
  // next_element: true when an element follows, false at `]` (not consumed).
  Read<bool> next_element(bool& first);
  Read<void> end_map();
  Read<void> end_seq();
  // After a read inside an object or array failed: the closing bracket is still consumed if it
  // is next, so that the failure is stamped after it.
  void settle_map();
  void settle_seq();
  // Only white space may follow the document.
  Read<void> end_document();

  // Reads a struct in its object or array form: `from_map` / `from_seq` run after the opening
  // bracket was consumed and stop before the closing one. Semantic faults are stamped after the
  // closing bracket when it is next, as every struct reader of text does.
  template <class T, class FromMap, class FromSeq>
  Read<T> read_struct(std::string_view expected, FromMap&& from_map, FromSeq&& from_seq) {
    const int p = peek_ws();
    if (p == -1) return next("EOF while parsing a value");
    const bool is_object = p == '{';
    if (!is_object && p != '[') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    eat();
    Read<T> out = is_object ? from_map(*this) : from_seq(*this);
    leave();
    if (!out) {
      if (is_object) {
        settle_map();
      } else {
        settle_seq();
      }
      return std::unexpected(fix(std::move(out).error()));
    }
    if (auto end = is_object ? end_map() : end_seq(); !end) return std::unexpected(end.error());
    return out;
  }

 private:
  Read<void> skip_number();
  Read<void> skip_string_body();
  Read<unsigned> hex_escape();
  Read<void> parse_escape(std::string& out);
  Read<Json> parse_array(Duplicates duplicates);
  Read<Json> parse_object(Duplicates duplicates);

  std::string_view text_;
  std::size_t i_ = 0;
  int remaining_depth_;  // levels that may still be entered
};

}  // namespace zv::json_text
