/*
 * Implements the four kinds of Matcher and the factory that picks one by Type. Full, substring and
 * domain matchers keep their own copy of the pattern and compare bytes with case. A
 * regular-expression matcher wraps a compiled RE2 and can only be made through RegexMatcher::New,
 * so a pattern that does not compile yields an error instead of a matcher. ToLowerAscii is a
 * separate helper; none of the matchers here call it.
 */
#include "common/strmatcher/matchers.h"

#include <re2/re2.h>

namespace vexlo::common::strmatcher {

namespace {

constexpr std::string_view kPackage = "common/strmatcher";

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string_view p) : p_(p) {}
  bool Match(std::string_view text) const override { return text == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string_view p) : p_(p) {}
  // An empty pattern matches every text, because find("") returns 0.
  bool Match(std::string_view text) const override { return text.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string_view p) : p_(p) {}
  bool Match(std::string_view text) const override { return DomainMatches(p_, text); }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

}  // namespace

bool DomainMatches(std::string_view domain, std::string_view text) {
  // "b.com" against "a.b.com" leaves rest 2, and text[1] is '.', so it matches; against "xb.com"
  // it leaves rest 1, and 'x' fails the test.
  if (!text.ends_with(domain)) return false;
  size_t rest = text.size() - domain.size();
  return rest == 0 || text[rest - 1] == '.';
}

RegexMatcher::RegexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
RegexMatcher::~RegexMatcher() = default;

Result<std::unique_ptr<RegexMatcher>> RegexMatcher::New(std::string_view pattern) {
  // Quiet keeps RE2 from logging a bad pattern; its message comes back through error() instead.
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
  if (!re->ok()) return Error::New(kPackage, re->error());
  return std::unique_ptr<RegexMatcher>(new RegexMatcher(std::move(re)));
}

bool RegexMatcher::Match(std::string_view text) const {
  // The match is unanchored, so a pattern matches anywhere in the text unless it is anchored with
  // ^ and $.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::string RegexMatcher::String() const { return "regexp:" + re_->pattern(); }

Result<std::unique_ptr<Matcher>> NewMatcher(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return std::unique_ptr<Matcher>(std::make_unique<FullMatcher>(pattern));
    case Type::Substr:
      return std::unique_ptr<Matcher>(std::make_unique<SubstrMatcher>(pattern));
    case Type::Domain:
      return std::unique_ptr<Matcher>(std::make_unique<DomainMatcher>(pattern));
    case Type::Regex: {
      auto r = RegexMatcher::New(pattern);
      if (!r) return r.error();
      return std::unique_ptr<Matcher>(std::move(*r));
    }
  }
  // Reached for a Type value outside the four named enumerators.
  return Error::New(kPackage, "unk type");
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vexlo::common::strmatcher
