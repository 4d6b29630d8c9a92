/*
 * Exercises the inbound and outbound handler managers with fake handlers that only record when
 * they are started and closed. Fake writes "start <tag>" and "close <tag>" into an optional
 * journal and returns a preset error from Close, so the tests can see the order of calls and how
 * failures are combined. The inbound tests cover unique tags, untagged handlers, starting on Start
 * or when added to a running manager, and removal. The outbound tests cover the default handler,
 * prefix Select and combined Close failures.
 */
#include <gtest/gtest.h>

#include "app/proxyman/inbound/manager.h"
#include "app/proxyman/outbound/manager.h"
#include "common/errors/sentinels.h"

using namespace vexlo;

namespace {

template <class Base>
class Fake : public Base {
 public:
  // With a null journal nothing is recorded. close_err is returned by every Close, and an empty
  // Error means success.
  Fake(std::string tag, std::vector<std::string>* journal = nullptr, Error close_err = {})
      : tag_(std::move(tag)), journal_(journal), close_err_(std::move(close_err)) {}
  std::string Tag() const override { return tag_; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  Status Start() override {
    if (journal_) journal_->push_back("start " + tag_);
    return {};
  }
  Status Close() override {
    if (journal_) journal_->push_back("close " + tag_);
    return close_err_;
  }

 private:
  std::string tag_;
  std::vector<std::string>* journal_;
  Error close_err_;
};

class FakeIn final : public Fake<features::inbound::Handler> {
 public:
  using Fake::Fake;
  common::serial::TypedMessage ReceiverSettings() const override { return {}; }
};

class FakeOut final : public Fake<features::outbound::Handler> {
 public:
  using Fake::Fake;
  std::optional<common::serial::TypedMessage> SenderSettings() const override { return std::nullopt; }
};

// Collects the tags in the order the manager lists its handlers.
std::vector<std::string> Tags(const auto& handlers) {
  std::vector<std::string> out;
  for (const auto& h : handlers) out.push_back(h->Tag());
  return out;
}

TEST(InboundManager, TagsAreUniqueAndUntaggedHandlersAreAllKept) {
  common::ValueContext ctx;
  app::proxyman::inbound::Manager m(ctx);
  std::vector<std::string> journal;
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeIn>("a", &journal)));
  EXPECT_EQ(m.AddHandler(ctx, std::make_shared<FakeIn>("a")).String(), "app/proxyman/inbound: existing tag found: a");
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeIn>("", &journal)));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeIn>("", &journal)));
  // Untagged handlers are all kept, and only a repeated non-empty tag is refused. The listing
  // comes out as "", "", "a".
  EXPECT_EQ(Tags(m.ListHandlers(ctx)), (std::vector<std::string>{"", "", "a"}));
  EXPECT_TRUE(m.GetHandler(ctx, "a"));
  EXPECT_EQ(m.GetHandler(ctx, "b").error().String(), "app/proxyman/inbound: handler not found: b");

  ASSERT_FALSE(m.Start());
  // Start starts every handler, here "a" first and then the two untagged ones.
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start ", "start "}));
  // Added while running: started at once.
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeIn>("late", &journal)));
  EXPECT_EQ(journal.back(), "start late");

  // An empty tag or an unknown one cannot be removed and yields NotEnoughInformation.
  EXPECT_TRUE(m.RemoveHandler(ctx, "").Is(common::errors::NotEnoughInformation()));
  EXPECT_TRUE(m.RemoveHandler(ctx, "nope").Is(common::errors::NotEnoughInformation()));
  ASSERT_FALSE(m.RemoveHandler(ctx, "late"));
  EXPECT_EQ(journal.back(), "close late");
  EXPECT_FALSE(m.GetHandler(ctx, "late"));
}

TEST(InboundManager, CloseReportsEveryFailure) {
  common::ValueContext ctx;
  app::proxyman::inbound::Manager m(ctx);
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeIn>("a", nullptr, Error::New("x"))));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeIn>("", nullptr, Error::New("y"))));
  // Both failures are reported, their texts joined as "xy" after the prefix, so Close goes on past
  // the first error.
  EXPECT_EQ(m.Close().String(), "app/proxyman/inbound: failed to close all handlers > xy");
}

TEST(OutboundManager, FirstHandlerIsTheDefault) {
  common::ValueContext ctx;
  app::proxyman::outbound::Manager m(ctx);
  EXPECT_EQ(m.GetDefaultHandler(), nullptr);
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOut>("")));  // untagged, still the default
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOut>("b")));
  EXPECT_EQ(m.GetDefaultHandler()->Tag(), "");
  EXPECT_EQ(m.AddHandler(ctx, std::make_shared<FakeOut>("b")).String(), "app/proxyman/outbound: existing tag found: b");

  app::proxyman::outbound::Manager tagged(ctx);
  ASSERT_FALSE(tagged.AddHandler(ctx, std::make_shared<FakeOut>("proxy")));
  ASSERT_FALSE(tagged.AddHandler(ctx, std::make_shared<FakeOut>("direct")));
  // The first handler added becomes the default, even though a later one carries a different tag.
  EXPECT_EQ(tagged.GetDefaultHandler()->Tag(), "proxy");
  EXPECT_EQ(tagged.GetHandler("direct")->Tag(), "direct");
  EXPECT_EQ(tagged.GetHandler("none"), nullptr);
  EXPECT_TRUE(tagged.RemoveHandler(ctx, "").Is(common::errors::NotEnoughInformation()));
  // Unlike the inbound manager, this manager reports success when removing a tag it does not have.
  ASSERT_FALSE(tagged.RemoveHandler(ctx, "absent"));
  ASSERT_FALSE(tagged.RemoveHandler(ctx, "proxy"));
  // Removing the default leaves no default at all. It is not passed on to "direct".
  EXPECT_EQ(tagged.GetDefaultHandler(), nullptr);
  EXPECT_EQ(tagged.GetHandler("proxy"), nullptr);
}

TEST(OutboundManager, SelectByPrefixSortedAndRefreshedOnChange) {
  common::ValueContext ctx;
  app::proxyman::outbound::Manager m(ctx);
  for (const char* t : {"ab", "b", "aa"}) ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOut>(t)));
  // Select takes tag prefixes and returns the matching tags sorted. A tag matches when any of the
  // given entries is its prefix, so {"b", "aa"} gives "aa" and "b".
  EXPECT_EQ(m.Select({"a"}), (std::vector<std::string>{"aa", "ab"}));
  EXPECT_EQ(m.Select({"b", "aa"}), (std::vector<std::string>{"aa", "b"}));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOut>("a0")));
  // The sorted result reflects handlers added and removed after the first Select.
  EXPECT_EQ(m.Select({"a"}), (std::vector<std::string>{"a0", "aa", "ab"}));
  ASSERT_FALSE(m.RemoveHandler(ctx, "aa"));
  EXPECT_EQ(m.Select({"a"}), (std::vector<std::string>{"a0", "ab"}));
}

TEST(OutboundManager, CloseCombinesFailures) {
  common::ValueContext ctx;
  app::proxyman::outbound::Manager m(ctx);
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOut>("a", nullptr, Error::New("x"))));
  ASSERT_FALSE(m.AddHandler(ctx, std::make_shared<FakeOut>("b", nullptr, Error::New("y"))));
  // Outbound Close joins every error with " | ", and a separator also follows the last one.
  EXPECT_EQ(m.Close().String(), "multierr: x | y | ");
}

}  // namespace
