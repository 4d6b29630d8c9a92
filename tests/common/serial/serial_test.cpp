/*
 * Tests the serial layer. RegisterRecord binds a record type to its kTypeName. ToTypedMessage
 * wraps a record under that name. GetInstance and GetRecord rebuild an independent copy, and
 * GetInstance refuses unknown names and mismatched values. It also covers ToString and Concat
 * formatting, and 16-bit big-endian reads and writes over any object with Read or Write.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "common/serial/string.h"
#include "common/serial/typed_message.h"
#include "common/serial/uint16.h"

using namespace vexlo;
using namespace vexlo::common::serial;

namespace {

struct Sample {
  static constexpr std::string_view kTypeName = "fenk.test.serial.Sample";
  std::string name;
  int32_t count = 0;
  std::vector<std::string> items;
};

struct Other {
  static constexpr std::string_view kTypeName = "fenk.test.serial.Other";
  bool flag = false;
};

// Shares Sample's type name, used only to provoke a name conflict.
struct Impostor {
  static constexpr std::string_view kTypeName = "fenk.test.serial.Sample";
};

struct Registered : ::testing::Test {
  // Registrations outlive each test, so registering once per suite is enough.
  static void SetUpTestSuite() {
    ASSERT_FALSE(RegisterRecord<Sample>());
    ASSERT_FALSE(RegisterRecord<Other>());
  }
};

TEST_F(Registered, RoundTripGivesAnIndependentCopy) {
  TypedMessage m = ToTypedMessage(Sample{"a", 3, {"x"}});
  EXPECT_EQ(m.type, "fenk.test.serial.Sample");
  EXPECT_EQ(GetMessageType(Sample{}), "fenk.test.serial.Sample");

  auto r = GetInstance(m);
  ASSERT_TRUE(r) << r.error().String();
  Sample* s = r->As<Sample>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(r->As<Other>(), nullptr);
  EXPECT_EQ(s->name, "a");
  EXPECT_EQ(s->count, 3);
  // The copy is the caller's own: changing it leaves the message as it was.
  s->count = 99;
  s->items.push_back("y");
  auto again = GetRecord<Sample>(m);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count, 3);
  EXPECT_EQ(again->items.size(), 1u);
}

TEST_F(Registered, EmptyValueGivesAnEmptyRecord) {
  // A message with a null value yields a default-constructed record.
  TypedMessage m{"fenk.test.serial.Sample", nullptr};
  auto r = GetRecord<Sample>(m);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->count, 0);
  EXPECT_TRUE(r->items.empty());
}

TEST_F(Registered, UnknownTypeFailsBeforeAnythingIsMade) {
  TypedMessage m{"fenk.test.serial.Missing", nullptr};
  auto r = GetInstance(m);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find("not found"), std::string::npos);
  EXPECT_FALSE(GetInstance("fenk.test.serial.Missing"));
}

TEST_F(Registered, ValueOfAnotherTypeIsRefused) {
  TypedMessage m = ToTypedMessage(Other{true});
  // The value was made from Other, so the name and value disagree and the lookup is refused.
  m.type = "fenk.test.serial.Sample";  // a message whose name and value disagree
  EXPECT_FALSE(GetInstance(m));
}

TEST_F(Registered, NoRecordGivesNoMessage) {
  std::shared_ptr<const Sample> none;
  // A null record pointer gives no message at all, rather than an empty one.
  EXPECT_FALSE(ToTypedMessage(none).has_value());
  auto some = ToTypedMessage(std::make_shared<const Sample>(Sample{"b", 0, {}}));
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(GetRecord<Sample>(*some)->name, "b");
}

TEST_F(Registered, SecondTypeUnderATakenNameFails) {
  Error err = RegisterRecord<Impostor>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "common/serial: fenk.test.serial.Sample is already registered");
  EXPECT_FALSE(RegisterRecord<Sample>());  // the same type again is harmless
}

struct Printable {
  std::string String() const { return "printable"; }
};

TEST(ToString, Forms) {
  // Concat formats each argument with ToString. A null pointer, an empty Error and an empty
  // optional all give "", a uint8_t prints as a number, a String() member is used, and a
  // shared_ptr prints its target.
  EXPECT_EQ(Concat("a", 1, Error::New("e")), "a1e");
  EXPECT_EQ(ToString(nullptr), "");
  EXPECT_EQ(ToString(Error()), "");
  EXPECT_EQ(ToString(std::string("x")), "x");
  EXPECT_EQ(ToString(true), "true");
  EXPECT_EQ(ToString(-7), "-7");
  EXPECT_EQ(ToString(uint8_t{200}), "200");
  EXPECT_EQ(ToString(Printable{}), "printable");
  EXPECT_EQ(ToString(std::optional<int>()), "");
  EXPECT_EQ(ToString(std::make_shared<int>(5)), "5");
  EXPECT_EQ(Concat(), "");
}

// A reader handing out its bytes in pieces of at most `step`.
struct Pieces {
  std::vector<uint8_t> data;
  size_t step;
  size_t pos = 0;
  Result<size_t> Read(std::span<uint8_t> out) {
    // n is the smallest of the free space, step and the bytes left. At the end it is 0, which a
    // caller sees as a short read.
    size_t n = std::min({out.size(), step, data.size() - pos});
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Keeps each Write call as its own entry, so the test can count the calls.
struct Sink {
  std::vector<std::vector<uint8_t>> writes;
  Result<size_t> Write(std::span<const uint8_t> in) {
    writes.emplace_back(in.begin(), in.end());
    return in.size();
  }
};

TEST(Uint16, BigEndianOnStreams) {
  Pieces whole{{0x12, 0x34}, 2};
  EXPECT_EQ(*ReadUint16(whole), 0x1234);
  Pieces split{{0xAB, 0xCD}, 1};  // two reads make one value
  // A step of 1 forces ReadUint16 to call Read twice. The one-byte source after it must fail
  // instead of returning a partial value.
  EXPECT_EQ(*ReadUint16(split), 0xABCD);
  Pieces short_read{{0x01}, 2};
  EXPECT_FALSE(ReadUint16(short_read));

  Sink sink;
  auto n = WriteUint16(sink, 0xBEEF);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  ASSERT_EQ(sink.writes.size(), 1u);  // one write
  EXPECT_EQ(sink.writes[0], (std::vector<uint8_t>{0xBE, 0xEF}));
}

}  // namespace
