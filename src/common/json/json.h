#pragma once
// A small JSON module shared by the control channel, the configuration document and the
// tunnel's document rewrite.
//
// Reading keeps what the configuration document needs: object members in document order
// with duplicates, the source span of every value (so errors can quote the raw text and
// name a line and character), and number literals as written (so integer fields can accept
// only integer literals). Writing is compact, optionally with sorted keys, with numbers as
// shortest round-trip doubles.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::common::json {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

std::string_view TypeName(Type t);  // "null", "bool", "number", "string", "array", "object"

// Equality without regard to ASCII letter case (how keys match in FindCi).
bool EqualFold(std::string_view a, std::string_view b);

struct Member;

class Value {
 public:
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value number(double d);
  static Value integer(int64_t i);
  static Value string(std::string s);
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsObject() const { return type_ == Type::Object; }

  bool AsBool() const { return bool_; }
  // For strings the decoded text; for numbers the literal as written.
  const std::string& text() const { return text_; }
  double AsDouble() const;
  // A number literal without fraction or exponent ("12", "-3").
  bool IsIntegerLiteral() const;
  // The value of an integer literal that fits, else nothing.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Object lookup. `find` matches the key exactly; `FindCi` matches exactly first and
  // otherwise without regard to ASCII letter case. With duplicate keys the last one wins.
  const Value* find(std::string_view key) const;
  const Value* FindCi(std::string_view key) const;
  Value* find(std::string_view key);
  // Replace the last member named `key` or append one.
  void set(std::string_view key, Value v);
  // Remove every member named `key` (exact match).
  void erase(std::string_view key);

  // Source span in the parsed document: [begin, end) byte offsets. Values made in code have 0, 0.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  std::string_view raw(std::string_view document) const { return document.substr(begin_, end_ - begin_); }

 private:
  friend class Parser;
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t begin_ = 0, end_ = 0;
};

struct Member {
  std::string key;
  Value value;
};

// Defined here, where Member is complete (a Value holds a list of them).
inline Value Value::null() { return Value(); }

struct ParseError {
  size_t offset = 0;    // byte offset where the fault was found
  std::string message;  // for example "invalid character 'x' looking for beginning of value"
};

struct Position {
  size_t line = 1;  // 1-based
  size_t column = 1;  // 1-based, in bytes
};
// Line and column of a byte offset in `document`.
Position PositionOf(std::string_view document, size_t offset);

struct ParseOutcome {
  std::optional<Value> value;  // set on success
  ParseError error;            // set on failure
  size_t consumed = 0;         // offset just after the value (and the white space after it)
};

// Parse one JSON value at the start of `text` (after white space). Text after the value is
// not examined: `consumed` tells where it starts. Nesting deeper than `max_depth` fails.
ParseOutcome ParsePrefix(std::string_view text, size_t max_depth = 512);
// Parse exactly one JSON value: anything but white space after it is an error.
ParseOutcome parse(std::string_view text, size_t max_depth = 512);

struct WriteOptions {
  bool sort_keys = false;   // members in byte order of their keys (stable for duplicates)
  bool escape_html = true;  // write <, > and & as \u003c, \u003e, \u0026
};

// Append the compact JSON form of `v` to `out`.
void write(const Value& v, std::string& out, const WriteOptions& opt = {});
std::string to_string(const Value& v, const WriteOptions& opt = {});
// Append `s` as a quoted JSON string.
void WriteString(std::string_view s, std::string& out, bool escape_html = true);
// Append the shortest text that reads back as exactly `d` (integers without a fraction).
void WriteNumber(double d, std::string& out);

}  // namespace vexlo::common::json
