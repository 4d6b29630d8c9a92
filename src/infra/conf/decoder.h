#pragma once
// Reading the configuration document's JSON into its records.
//
// Each record of the document has a DecodeValue overload in this namespace, written with an
// ObjectReader:
//
//   Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, LogConfig& c) {
//     return ObjectReader(d, v)("access", c.access_log)("loglevel", c.log_level).Done();
//   }
//
// Rules: a key matches a record key without regard to letter case and the last matching
// member wins; unknown keys are ignored; null leaves a value at its default; integer fields
// accept only integer literals within the field's range; a value of the wrong JSON type is
// a type mismatch, whose position in the document the Decoder remembers (for "at line L char
// C" messages).
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/json.h"
#include "common/result.h"

namespace vexlo::infra::conf {

inline constexpr std::string_view kPackage = "infra/conf";

// A JSON value kept as written, for sections read later (protocol settings, transports).
struct RawJSON {
  vexlo::common::json::Value value;
  std::shared_ptr<const std::string> doc;  // the text the value's span refers to, if any
  // The value's text as it stands in the document (its compact form when it has none).
  std::string Text() const;
};

class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const std::string> doc = nullptr) : doc_(std::move(doc)) {}

  const std::shared_ptr<const std::string>& doc() const { return doc_; }
  // The raw JSON text of a value.
  std::string Raw(const vexlo::common::json::Value& v) const;
  RawJSON Keep(const vexlo::common::json::Value& v) const { return RawJSON{v, doc_}; }

  // A type mismatch at `v`: "cannot unmarshal <JSON type> into <what>".
  Error Mismatch(const vexlo::common::json::Value& v, std::string_view what);
  // Where the mismatch at the root of `err`'s cause chain happened, when this decoder made it.
  std::optional<size_t> MismatchOffset(const Error& err) const;

 private:
  std::shared_ptr<const std::string> doc_;
  std::vector<std::pair<Error, size_t>> mismatches_;
};

// Null leaves `out` unchanged; otherwise DecodeValue.
template <class T>
Status Decode(Decoder& d, const vexlo::common::json::Value& v, T& out);

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, std::string& out);
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, bool& out);
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, RawJSON& out);

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, T& out) {
  if (v.IsNumber()) {
    if constexpr (std::is_signed_v<T>) {
      auto i = v.AsInt64();
      if (i && *i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(*i);
        return {};
      }
    } else {
      auto u = v.AsUint64();
      if (u && *u <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(*u);
        return {};
      }
    }
    return d.Mismatch(v, std::string("an integer of ") + (std::is_signed_v<T> ? "int" : "uint") +
                             std::to_string(sizeof(T) * 8) + " (number " + v.text() + ")");
  }
  return d.Mismatch(v, std::string("an integer of ") + (std::is_signed_v<T> ? "int" : "uint") +
                           std::to_string(sizeof(T) * 8));
}

template <class T>
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, std::optional<T>& out) {
  T value{};
  if (out) value = std::move(*out);
  if (auto err = DecodeValue(d, v, value)) return err;
  out = std::move(value);
  return {};
}

template <class T>
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, std::vector<T>& out) {
  if (!v.IsArray()) return d.Mismatch(v, "a list");
  std::vector<T> items(v.items().size());
  for (size_t i = 0; i < items.size(); ++i)
    if (auto err = Decode(d, v.items()[i], items[i])) return err;
  out = std::move(items);
  return {};
}

template <class T>
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, std::map<std::string, T>& out) {
  if (!v.IsObject()) return d.Mismatch(v, "an object");
  std::map<std::string, T> m;
  for (const auto& member : v.members()) {
    T item{};
    if (auto err = Decode(d, member.value, item)) return err;
    m.insert_or_assign(member.key, std::move(item));
  }
  out = std::move(m);
  return {};
}

template <class T>
Status Decode(Decoder& d, const vexlo::common::json::Value& v, T& out) {
  if (v.IsNull()) return {};
  return DecodeValue(d, v, out);
}

// Reads the members of one JSON object into a record's fields.
class ObjectReader {
 public:
  // A value that is neither an object nor null is a type mismatch.
  ObjectReader(Decoder& d, const vexlo::common::json::Value& v);

  // The last member whose key matches without regard to case; null when absent or null.
  const vexlo::common::json::Value* Find(std::string_view key) const;

  template <class T>
  ObjectReader& operator()(std::string_view key, T& out) {
    if (status_) return *this;
    if (const auto* m = Find(key)) status_ = DecodeValue(d_, *m, out);
    return *this;
  }
  // Fails the reader (when it has not failed yet).
  void Fail(Error err) {
    if (!status_) status_ = std::move(err);
  }
  Status Done() const { return status_; }

 private:
  Decoder& d_;
  const vexlo::common::json::Value* v_ = nullptr;
  Status status_;
};

// ASCII lower case.
std::string ToLower(std::string_view s);

}  // namespace vexlo::infra::conf
