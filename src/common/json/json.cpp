/*
 * Builds, reads and writes JSON values. Parser is a recursive-descent reader over a string_view
 * that fills Value's private fields directly: it records each value's byte span, keeps number
 * literals as written, and stores object members in order with duplicates. On the first fault it
 * stores an offset and message in err_ and unwinds by returning false. ParsePrefix and parse
 * differ only in whether non-white-space after the value is an error. Writing recurses through
 * WriteValue, which uses WriteString and WriteNumber; Value::number also uses WriteNumber, so a
 * number made in code holds the text it will be written as.
 */
#include "common/json/json.h"

#include "common/encoding/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vexlo::common::json {

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  // Reached only when `t` holds a value outside the enumerators, for example one made by a cast.
  return "?";
}

// ---------------------------------------------------------------- values

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.type_ = Type::Number;
  // The literal is whatever WriteNumber produces, so 0.5 is stored as "0.5" and writing the value
  // later emits exactly that text.
  WriteNumber(d, v.text_);
  return v;
}

Value Value::integer(int64_t i) {
  Value v;
  v.type_ = Type::Number;
  // Plain decimal digits, so IsIntegerLiteral holds and AsInt64 gives `i` back unchanged.
  v.text_ = std::to_string(i);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::array() { return array(std::vector<Value>()); }

Value Value::object() { return object(std::vector<Member>()); }

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

double Value::AsDouble() const {
  // Non-numbers read as 0 rather than failing.
  if (type_ != Type::Number) return 0;
  double d = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d unchanged on overflow; keep the sign and magnitude class.
    bool neg = !text_.empty() && text_[0] == '-';
    // An exponent with "e-" counts as underflow and anything else as overflow: "1e-400" gives 0.0
    // and "-1e400" gives -HUGE_VAL.
    bool tiny = text_.find_first_of("eE") != std::string::npos &&
                text_.find("e-") != std::string::npos;
    return tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  return d;
}

bool Value::IsIntegerLiteral() const {
  // "-0" and "12" qualify; "1.0" and "1e5" do not, even though their values are whole.
  return type_ == Type::Number && text_.find_first_of(".eE") == std::string::npos;
}

std::optional<int64_t> Value::AsInt64() const {
  if (!IsIntegerLiteral()) return std::nullopt;
  int64_t i = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), i);
  // Out-of-range literals fail here, e.g. "9223372036854775808" gives nullopt rather than a
  // wrapped value.
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return i;
}

std::optional<uint64_t> Value::AsUint64() const {
  // The leading '-' check rejects every negative literal, including "-0", before from_chars is
  // tried.
  if (!IsIntegerLiteral() || text_.empty() || text_[0] == '-') return std::nullopt;
  uint64_t i = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), i);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return i;
}

// Only ASCII letters are folded; bytes 0x80 and above must match exactly. "Key" and "kEY" compare
// equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Walks members from the back so that, with duplicate keys, the later member is found. On a
// non-object members_ is empty and the result is null.
const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // `this` is non-const here, so casting the const result back gives no more access than the
  // caller already had.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const Value* Value::FindCi(std::string_view key) const {
  // An exact match anywhere takes priority: with members "A" then "a", looking up "A" returns the
  // first member even though "a" is later.
  if (auto v = find(key)) return v;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (EqualFold(it->key, key)) return &it->value;
  return nullptr;
}

void Value::set(std::string_view key, Value v) {
  // A non-object is replaced wholesale by an empty object, discarding its contents and source
  // span.
  if (type_ != Type::Object) {
    *this = object();
  }
  // Only the last duplicate is replaced; earlier members with the same key stay in place.
  if (auto existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  members_.push_back(Member{std::string(key), std::move(v)});
}

void Value::erase(std::string_view key) {
  // On a non-object members_ is empty, so nothing happens.
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
}

Position PositionOf(std::string_view document, size_t offset) {
  Position p;
  // Offsets past the end are clamped, so the result is the position just after the last byte.
  offset = std::min(offset, document.size());
  for (size_t i = 0; i < offset; ++i) {
    if (document[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

// ---------------------------------------------------------------- reading

class Parser {
 public:
  // The parser only views `text`, so the text must outlive run(); the Value it returns holds
  // copies plus offsets into it.
  Parser(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  ParseOutcome run(bool exact) {
    ParseOutcome out;
    // White space before the value is skipped, so the top value's begin_ is its first byte.
    SkipWs();
    Value v;
    if (!ParseValue(v, 0)) {
      out.error = std::move(err_);
      return out;
    }
    SkipWs();
    // With exact parsing, "1 2" fails at offset 2 with "invalid character '2' after top-level
    // value".
    if (exact && pos_ < s_.size()) {
      FailChar("after top-level value");
      out.error = std::move(err_);
      return out;
    }
    // The count includes the white space after the value.
    out.consumed = pos_;
    out.value = std::move(v);
    return out;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  size_t max_depth_;
  ParseError err_;

  // Only the four JSON white-space bytes are skipped.
  void SkipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Always returns false, so callers write `return fail(...)`. The first fault unwinds straight
  // up, so err_ describes it.
  bool fail(std::string message) {
    err_.offset = pos_;
    err_.message = std::move(message);
    return false;
  }

  static std::string QuoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    // Control bytes and bytes 0x7f and above are shown in hex, e.g. byte 0xC3 as '\xc3'.
    if (c < 0x20 || c >= 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
      return buf;
    }
    return std::string("'") + static_cast<char>(c) + "'";
  }

  bool FailChar(std::string_view context) {
    // At the end of input there is no character to quote, so the end-of-input message is used
    // instead.
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    return fail("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " + std::string(context));
  }

  bool ParseValue(Value& v, size_t depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    // The span is set around the dispatch and end_ is set even on failure. The first byte alone
    // chooses the kind of value.
    v.begin_ = pos_;
    char c = s_[pos_];
    bool ok;
    switch (c) {
      case '{': ok = ParseObject(v, depth); break;
      case '[': ok = ParseArray(v, depth); break;
      case '"':
        v.type_ = Type::String;
        ok = ParseString(v.text_);
        break;
      case 't': ok = ParseLiteral(v, "true"); break;
      case 'f': ok = ParseLiteral(v, "false"); break;
      case 'n': ok = ParseLiteral(v, "null"); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = ParseNumber(v);
        } else {
          ok = FailChar("looking for beginning of value");
        }
    }
    v.end_ = pos_;
    return ok;
  }

  // Each byte is checked in turn: "trux" fails on 'x' expecting 'e', and "tru" at the end fails as
  // end of input. No delimiter is required after the word; the caller judges what follows.
  bool ParseLiteral(Value& v, std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] != word[i]) {
        return FailChar("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
      ++pos_;
    }
    if (word == "true" || word == "false") {
      v.type_ = Type::Bool;
      v.bool_ = word == "true";
    } else {
      v.type_ = Type::Null;
    }
    return true;
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  bool ParseNumber(Value& v) {
    size_t start = pos_;
    // Called only when the current byte is '-' or a digit, so this access is in range.
    if (s_[pos_] == '-') ++pos_;
    // A lone '-' or "-x" fails here.
    if (!digit()) return FailChar("in numeric literal");
    // A leading zero stands alone. "012" yields the literal "0" and leaves '1' for the caller to
    // reject.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return FailChar("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return FailChar("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    v.type_ = Type::Number;
    // The exact source text is kept, so "1.50" and "1E+2" keep their spelling.
    v.text_.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. A bad digit fails at
  // that byte.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      char c = s_[pos_];
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return FailChar("in \\u hexadecimal character escape");
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }

  bool ParseString(std::string& out) {
    // Precondition: pos_ is on the opening quote.
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      size_t run = pos_;
      // Copies runs of ordinary bytes in bulk. Bytes 0x80 and above pass through without any UTF-8
      // check.
      while (pos_ < s_.size()) {
        unsigned char c = s_[pos_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes must be escaped in JSON strings, so one here is an error.
      if (c < 0x20) return FailChar("in string literal");
      ++pos_;  // backslash
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate: combine with a following low one, else U+FFFD.
            if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              uint32_t lo;
              // A malformed second escape fails the whole parse rather than becoming U+FFFD.
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low surrogate with no preceding high one becomes U+FFFD.
            cp = 0xFFFD;
          }
          common::encoding::AppendRune(cp, out);
          break;
        }
        default:
          // Steps back so the error offset and quoted character point at the bad escape letter,
          // e.g. 'x' in "\x".
          --pos_;
          return FailChar("in string escape code");
      }
    }
  }

  bool ParseArray(Value& v, size_t depth) {
    // The top-level container is at depth 0, so the default 512 allows 512 nested levels. A
    // max_depth of 0 rejects every array and object but still accepts scalars.
    if (depth >= max_depth_) return fail("exceeded max depth");
    v.type_ = Type::Array;
    ++pos_;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipWs();
      // The element is parsed in place. On failure the partly filled element stays, but the caller
      // discards the whole value.
      v.items_.emplace_back();
      if (!ParseValue(v.items_.back(), depth + 1)) return false;
      SkipWs();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      // After a comma a value is required, so "[1,]" fails with "invalid character ']' looking for
      // beginning of value".
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return FailChar("after array element");
    }
  }

  bool ParseObject(Value& v, size_t depth) {
    if (depth >= max_depth_) return fail("exceeded max depth");
    v.type_ = Type::Object;
    ++pos_;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipWs();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] != '"') return FailChar("looking for beginning of object key string");
      Member m;
      // Keys are decoded like string values but get no span of their own.
      if (!ParseString(m.key)) return false;
      SkipWs();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] != ':') return FailChar("after object key");
      ++pos_;
      SkipWs();
      if (!ParseValue(m.value, depth + 1)) return false;
      // Duplicate keys are appended, not merged; find's last-one-wins rule depends on this order.
      v.members_.push_back(std::move(m));
      SkipWs();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return FailChar("after object key:value pair");
    }
  }
};

// Text after the value is left unexamined; the caller learns where it starts from `consumed`.
ParseOutcome ParsePrefix(std::string_view text, size_t max_depth) { return Parser(text, max_depth).run(false); }
ParseOutcome parse(std::string_view text, size_t max_depth) { return Parser(text, max_depth).run(true); }

// ---------------------------------------------------------------- writing

void WriteString(std::string_view s, std::string& out, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the pending run of bytes that need no escape; each run is copied whole when an escape
  // or the end is reached.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    const char* esc = nullptr;
    bool unicode = false;
    size_t skip = 1;
    if (c == '"') esc = "\\\"";
    else if (c == '\\') esc = "\\\\";
    else if (c == '\n') esc = "\\n";
    else if (c == '\r') esc = "\\r";
    else if (c == '\t') esc = "\\t";
    else if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) unicode = true;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 break JavaScript string literals.
      out.append(s.substr(run, i - run));
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's increment, this skips all three bytes of the sequence.
      i += 2;
      run = i + 1;
      continue;
    }
    if (!esc && !unicode) continue;
    out.append(s.substr(run, i - run));
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    run = i + skip;
  }
  // Flushes the final run of unescaped bytes.
  out.append(s.substr(run));
  out += '"';
}

void WriteNumber(double d, std::string& out) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no text for these
    return;
  }
  // Plain decimal notation between 1e-6 and 1e21, exponent notation outside, always the
  // shortest digits that read back as exactly `d`.
  char buf[64];
  double a = std::fabs(d);
  // Zero, including -0.0 (written "-0"), takes the fixed form. Without a precision, to_chars emits
  // the shortest round-trip digits: 0.1 gives "0.1" and 1e20 gives "100000000000000000000".
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  auto e = t.find('e');
  out.append(t.substr(0, e + 2));  // mantissa, 'e' and the sign
  auto digits = t.substr(e + 2);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  out.append(digits);
}

namespace {

void WriteValue(const Value& v, std::string& out, const WriteOptions& opt) {
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.AsBool() ? "true" : "false"; break;
    // Number text is written verbatim, so parsed literals such as "1.50" come out as written. An
    // empty text is written as 0 to keep the output valid.
    case Type::Number: out += v.text().empty() ? "0" : v.text(); break;
    case Type::String: WriteString(v.text(), out, opt.escape_html); break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        WriteValue(item, out, opt);
      }
      out += ']';
      break;
    }
    case Type::Object: {
      out += '{';
      // Sorting is done on pointers, so the value's own member order is unchanged. The sort is
      // stable and byte-wise, and every duplicate is written in its original relative order.
      std::vector<const Member*> order;
      order.reserve(v.members().size());
      for (const auto& m : v.members()) order.push_back(&m);
      if (opt.sort_keys)
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      bool first = true;
      for (const Member* m : order) {
        if (!first) out += ',';
        first = false;
        WriteString(m->key, out, opt.escape_html);
        out += ':';
        WriteValue(m->value, out, opt);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void write(const Value& v, std::string& out, const WriteOptions& opt) { WriteValue(v, out, opt); }

std::string to_string(const Value& v, const WriteOptions& opt) {
  std::string out;
  WriteValue(v, out, opt);
  return out;
}

}  // namespace vexlo::common::json
