#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/buf/buffer.h"
#include "common/buf/io_errors.h"
#include "common/buf/multi_buffer.h"
#include "common/bytespool/bytespool.h"

using namespace vexlo;
using namespace vexlo::common::buf;

namespace {
std::span<const uint8_t> sv(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
BufferPtr filled(int n, char c = 'x') {
  auto b = Buffer::New();
  std::string s(static_cast<size_t>(n), c);
  b->Write(sv(s));
  return b;
}
}  // namespace

TEST(Buffer, WindowOperations) {
  auto b = Buffer::New();
  EXPECT_EQ(b->Cap(), 8192);
  EXPECT_TRUE(b->IsEmpty());
  Error err;
  std::string big(10000, 'z');
  EXPECT_EQ(b->Write(sv(big), &err), 8192u);
  EXPECT_EQ(err.Message(), "buffer is full");
  EXPECT_TRUE(b->IsFull());
  EXPECT_EQ(b->WriteByte(1).Message(), "buffer is full");

  // Read into a larger array drains and resets; into a smaller one only advances.
  auto c = Buffer::New();
  c->Write(std::string_view("hello"));
  uint8_t small[2], large[16];
  EXPECT_EQ(*c->Read(small), 2u);
  EXPECT_EQ(c->start(), 2);
  EXPECT_EQ(*c->Read(large), 3u);
  EXPECT_EQ(c->start(), 0);
  EXPECT_EQ(c->end(), 0);
  EXPECT_TRUE(c->Read(large).error().Same(eof()));

  // Negative indexes count back from the length; ranges are clamped to the window.
  auto d = Buffer::New();
  d->Write(std::string_view("abcdef"));
  auto r = d->BytesRange(-3, -1);
  EXPECT_EQ(std::string(r.begin(), r.end()), "de");
  EXPECT_EQ(d->BytesRange(2, 100).size(), 4u);
  EXPECT_EQ(d->Byte(100), 0);  // outside the window: no access

  // Sizes from the wire: extend and resize fail instead of aborting.
  EXPECT_EQ(d->Extend(9000).error().Message(), "extending out of bound");
  EXPECT_EQ(d->Len(), 6);
  EXPECT_EQ(d->Resize(4, 2).Message(), "Invalid slice");
  EXPECT_FALSE(d->Resize(0, 1 << 30));  // clamped to the storage
  EXPECT_EQ(d->Len(), 8192);
  EXPECT_EQ(d->Byte(10), 0);  // newly exposed bytes are zero
  d->Advance(-2);
  EXPECT_EQ(d->Len(), 2);
  EXPECT_TRUE(d->ReadBytes(3).error().Same(eof()));
  EXPECT_EQ(d->Len(), 2);
}

TEST(Buffer, OwnershipAndPooling) {
  uint8_t raw[4] = {1, 2, 3, 4};
  {
    auto u = Buffer::FromBytes(raw);
    EXPECT_EQ(u->ownership(), Ownership::Unmanaged);
    EXPECT_EQ(u->Len(), 4);
    u->Release();  // keeps storage and window
    EXPECT_EQ(u->Len(), 4);
  }
  EXPECT_EQ(raw[3], 4);
  auto s = Buffer::NewWithSize(20000);
  EXPECT_EQ(s->ownership(), Ownership::SizeClassPooled);
  EXPECT_EQ(s->Cap(), 32768);

  // A released standard buffer is reused by this thread, with an empty window.
  auto used = filled(100);
  used->UDP = common::net::UDPDestination(common::net::LocalHostIP(), 53);
  size_t before = PooledBuffersOnThisThread();
  used.reset();
  EXPECT_EQ(PooledBuffersOnThisThread(), before + 1);
  auto again = Buffer::New();
  EXPECT_EQ(PooledBuffersOnThisThread(), before);
  EXPECT_TRUE(again->IsEmpty());
  EXPECT_FALSE(again->UDP);

  // Buffers freed on another thread come back through the depot instead of the allocator.
  std::vector<BufferPtr> made;
  for (int i = 0; i < 2000; ++i) made.push_back(Buffer::New());
  std::thread([&] { made.clear(); }).join();
  for (int i = 0; i < 100; ++i) made.push_back(Buffer::New());
  EXPECT_GT(PooledBuffersOnThisThread(), 0u);

  size_t cap = 0;
  auto* p = common::bytespool::Alloc(200000, &cap);
  EXPECT_EQ(cap, 200000u);
  common::bytespool::Free(p, cap);
  EXPECT_EQ(common::bytespool::ClassFor(2049), 1);
  EXPECT_EQ(common::bytespool::ClassFor(131073), -1);
}

TEST(MultiBuffer, Operations) {
  // SplitSize: n = 0 gives an empty head and leaves the list; n = total moves everything.
  MultiBuffer mb;
  mb.push_back(filled(100, 'a'));
  mb.push_back(filled(50, 'b'));
  auto head = SplitSize(mb, 0);
  EXPECT_EQ(head.size(), 1u);
  EXPECT_EQ(head.Len(), 0);
  EXPECT_EQ(mb.Len(), 150);
  head = SplitSize(mb, 150);
  EXPECT_EQ(head.size(), 2u);
  EXPECT_EQ(mb.size(), 0u);
  // A first buffer longer than n is cut.
  mb = std::move(head);
  head = SplitSize(mb, 30);
  EXPECT_EQ(head.String(), std::string(30, 'a'));
  EXPECT_EQ(mb.Len(), 120);

  // SplitFirstBytes is the datagram form: what does not fit is gone.
  MultiBuffer d;
  d.push_back(filled(100));
  d.push_back(filled(5));
  uint8_t ten[10];
  EXPECT_EQ(SplitFirstBytes(d, ten), 10u);
  EXPECT_EQ(d.Len(), 5);

  // compact of [3000, 3000, 3000] is [6000, 3000].
  MultiBuffer c;
  for (int i = 0; i < 3; ++i) c.push_back(filled(3000, static_cast<char>('a' + i)));
  auto packed = compact(std::move(c));
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0]->Len(), 6000);
  EXPECT_EQ(packed[1]->Len(), 3000);
  EXPECT_EQ(packed.String(), std::string(3000, 'a') + std::string(3000, 'b') + std::string(3000, 'c'));

  // MergeBytes fills the tail first; SplitBytes consumes across buffers.
  MultiBuffer m;
  m.push_back(filled(8000));
  MergeBytes(m, sv(std::string(500, 'y')));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]->Len(), 8192);
  std::vector<uint8_t> out(8300);
  EXPECT_EQ(SplitBytes(m, out), 8300u);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.Len(), 200);
  // CopyTo stops at the first buffer that does not fit whole.
  MultiBuffer k;
  k.push_back(filled(4));
  k.push_back(filled(10));
  uint8_t eight[8];
  EXPECT_EQ(CopyTo(k, eight), 8u);
  EXPECT_EQ(k.Len(), 14);
  // More than eight buffers spill to the heap and still release once.
  MultiBuffer many;
  for (int i = 0; i < 40; ++i) many.push_back(filled(1));
  MultiBuffer moved = std::move(many);
  EXPECT_EQ(moved.Len(), 40);
  EXPECT_TRUE(MultiBuffer().IsEmpty());
}
