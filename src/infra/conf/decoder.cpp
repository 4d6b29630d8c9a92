/*
 * Implements the decoder's helpers. These cover text recovery for kept values, type-mismatch
 * errors with remembered offsets, the scalar decoders, and ObjectReader's case-insensitive member
 * lookup.
 */
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Only ASCII A-Z change; every other byte passes through unchanged.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string RawJSON::Text() const {
  // Uses the original span, with its formatting, only when the span lies within the document.
  // Otherwise the value is serialized with its keys in stored order.
  if (doc && value.end() > value.begin() && value.end() <= doc->size())
    return doc->substr(value.begin(), value.end() - value.begin());
  return vexlo::common::json::to_string(value, {.sort_keys = false, .escape_html = false});
}

std::string Decoder::Raw(const vexlo::common::json::Value& v) const { return RawJSON{v, doc_}.Text(); }

Error Decoder::Mismatch(const vexlo::common::json::Value& v, std::string_view what) {
  Error err = Error::New("cannot unmarshal " + std::string(vexlo::common::json::TypeName(v.type())) + " into " + std::string(what));
  // Without a document or a non-empty span, no offset is recorded, so MismatchOffset later returns
  // nullopt.
  if (doc_ && v.end() > v.begin()) mismatches_.emplace_back(err, v.begin());
  return err;
}

std::optional<size_t> Decoder::MismatchOffset(const Error& err) const {
  // Looks up err.Cause(), not err itself, among the recorded mismatches.
  Error root = err.Cause();
  for (const auto& [e, offset] : mismatches_)
    if (e.Same(root)) return offset;
  return std::nullopt;
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, std::string& out) {
  if (!v.IsString()) return d.Mismatch(v, "a string");
  out = v.text();
  return {};
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, bool& out) {
  if (!v.IsBool()) return d.Mismatch(v, "a boolean");
  out = v.AsBool();
  return {};
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, RawJSON& out) {
  out = d.Keep(v);
  return {};
}

ObjectReader::ObjectReader(Decoder& d, const vexlo::common::json::Value& v) : d_(d) {
  // A null value leaves v_ unset without an error, so every key reads as absent.
  if (v.IsObject())
    v_ = &v;
  else if (!v.IsNull())
    status_ = d.Mismatch(v, "an object");
}

const vexlo::common::json::Value* ObjectReader::Find(std::string_view key) const {
  if (!v_) return nullptr;
  const auto& members = v_->members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    // The search stops at the last matching key even when its value is null, so
    // {"Tag":"a","tag":null} reads "tag" as absent.
    if (vexlo::common::json::EqualFold(it->key, key)) return it->value.IsNull() ? nullptr : &it->value;
  }
  return nullptr;
}

}  // namespace vexlo::infra::conf
