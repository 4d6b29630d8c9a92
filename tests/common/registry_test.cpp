/*
 * Tests the object registry, ValueContext lookups, and the Closable helpers. RegisterConfig ties a
 * record type's kTypeName to a creator, and CreateObject passes the creator the context and the
 * record. Registrations persist across calls, so this test's duplicate and lookup checks depend on
 * it being the first to register WidgetConfig.
 */
#include <gtest/gtest.h>

#include "common/closable.h"
#include "common/registry.h"

using namespace vexlo;
using namespace vexlo::common;

namespace {

struct Widget : Object {
  int size = 0;
};

struct WidgetConfig {
  static constexpr std::string_view kTypeName = "fenk.test.registry.WidgetConfig";
  int size = 0;
};

struct UnregisteredConfig {
  static constexpr std::string_view kTypeName = "fenk.test.registry.UnregisteredConfig";
};

// Value returns a pointer to the stored int, or null when the key was never set.
inline const ContextKey<const int> kOffsetKey{"offset"};

TEST(Registry, CreatesObjectsByRecordTypeAndRefusesDuplicates) {
  // The creator receives its own copy of the record and may change it.
  ASSERT_FALSE(RegisterConfig<WidgetConfig>([](const ValueContext& ctx, WidgetConfig& c) -> Result<std::shared_ptr<Object>> {
    // The creator adds the context offset to the record: 5 + 10 gives the 15 checked below.
    c.size += *ctx.Value(kOffsetKey);
    auto w = std::make_shared<Widget>();
    w->size = c.size;
    return std::shared_ptr<Object>(w);
  }));
  // The duplicate is refused with an Error-severity error, and the first creator stays in place,
  // as the result 15 shows.
  Error dup = RegisterConfig<WidgetConfig>([](const ValueContext&, WidgetConfig&) -> Result<std::shared_ptr<Object>> {
    return std::shared_ptr<Object>();
  });
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.String(), "common: fenk.test.registry.WidgetConfig is already registered");
  EXPECT_EQ(dup.Severity(), log::Severity::Error);

  ValueContext ctx = ValueContext().With(kOffsetKey, std::make_shared<const int>(10));
  auto obj = CreateObject(ctx, WidgetConfig{5});
  ASSERT_TRUE(obj) << obj.error().String();
  auto w = std::dynamic_pointer_cast<Widget>(*obj);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size, 15);

  // A type with no creator fails at lookup.
  auto missing = CreateObject(ctx, UnregisteredConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(), "common: fenk.test.registry.UnregisteredConfig is not registered");
}

// With returns a new context and leaves its parent unchanged. A nearer value shadows an outer one
// for the same key.
TEST(ValueContext, ValuesAreScopedToDerivedContexts) {
  static const ContextKey<const std::string> kName{"name"};
  ValueContext root;
  ValueContext a = root.With(kName, std::make_shared<const std::string>("a"));
  ValueContext b = a.With(kName, std::make_shared<const std::string>("b"));
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(b.Value(kOffsetKey), nullptr);
}

// Counts closes through the given pointer and returns the same fail on each call.
struct Door : Closable {
  Error fail;
  int* closed;
  Door(int* c, Error f = {}) : fail(std::move(f)), closed(c) {}
  Status Close() override {
    ++*closed;
    return fail;
  }
};

struct Bell : Closable, Interruptible {
  int closes = 0, interrupts = 0;
  Status Close() override {
    ++closes;
    return {};
  }
  void Interrupt() override { ++interrupts; }
};

TEST(Closable, CapabilitiesAreUsedWhenPresent) {
  int closed = 0;
  Door door(&closed, Error::New("stuck"));
  EXPECT_EQ(Close(door).String(), "stuck");
  // Interrupt falls back to Close when the object is not Interruptible, so the door's error and a
  // second close count show.
  EXPECT_EQ(Interrupt(door).String(), "stuck");  // not interruptible: closed instead
  EXPECT_EQ(closed, 2);

  Bell bell;
  EXPECT_FALSE(Interrupt(bell));
  EXPECT_EQ(bell.interrupts, 1);
  EXPECT_EQ(bell.closes, 0);

  // An object with neither capability is treated as done, and closing a null pointer is not an
  // error.
  Widget plain;
  EXPECT_FALSE(Close(plain));
  EXPECT_FALSE(Interrupt(plain));
  EXPECT_FALSE(CloseIfExists(nullptr));
  EXPECT_TRUE(CloseIfExists(&door));
}

TEST(ChainedClosable, ClosesAllAndCombinesFailures) {
  int closed = 0;
  ChainedClosable chain({std::make_shared<Door>(&closed), std::make_shared<Door>(&closed, Error::New("second")),
                         std::make_shared<Door>(&closed, Error::New("third"))});
  // All three doors close even though two fail, and both failure messages appear in member order.
  Error err = chain.Close();
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(err.String(), "multierr: second | third | ");

  int ok_closed = 0;
  ChainedClosable fine({std::make_shared<Door>(&ok_closed)});
  EXPECT_FALSE(fine.Close());
}

}  // namespace
