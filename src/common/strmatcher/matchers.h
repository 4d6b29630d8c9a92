#pragma once
// String matchers for domain names: exact, suffix-domain, substring and regular-expression
// patterns, each testing one text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace vexlo::common::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" followed by the pattern.
  virtual std::string String() const = 0;
};

// True when `text` is `domain` or ends with "." + `domain`.
bool DomainMatches(std::string_view domain, std::string_view text);

class RegexMatcher final : public Matcher {
 public:
  // The compiler's error for a pattern that does not compile.
  static Result<std::unique_ptr<RegexMatcher>> New(std::string_view pattern);
  ~RegexMatcher() override;
  bool Match(std::string_view text) const override;
  std::string String() const override;

 private:
  explicit RegexMatcher(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

// One matcher of the type; an unknown type fails with "unk type".
Result<std::unique_ptr<Matcher>> NewMatcher(Type type, std::string_view pattern);

// Lower-case ASCII copy.
std::string ToLowerAscii(std::string_view text);

}  // namespace vexlo::common::strmatcher
