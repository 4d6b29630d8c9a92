/*
 * Plans how a TCP write is cut. PlanFragment picks the mode, and the planners slice bytes through
 * CutPieces, drawing lengths, split counts and pauses at random. In TLS-hello mode, only write 1
 * is planned, and only if it starts with a complete handshake record; that record's body is
 * rewrapped into several smaller records. In the other mode, writes inside
 * packets_from..packets_to, or every write when packets_from is 0, are cut into raw pieces.
 */
#include "proxy/freedom/fragment.h"

#include <algorithm>

#include "common/crypto/rand.h"

namespace vexlo::proxy::freedom {

namespace {

using common::crypto::RandBetween;

int64_t RandU(uint64_t a, uint64_t b) { return RandBetween(static_cast<int64_t>(a), static_cast<int64_t>(b)); }

std::chrono::milliseconds PauseOf(const Fragment& f) { return std::chrono::milliseconds(RandU(f.interval_min, f.interval_max)); }

// The next piece length: at least one byte, so a plan always ends.
size_t PieceLength(const Fragment& f) { return static_cast<size_t>(std::max<int64_t>(1, RandU(f.length_min, f.length_max))); }

// Cuts `data` into consecutive pieces of random length; with a split limit the last piece
// takes the rest. Calls piece(offset, length) for each.
template <class Fn>
void CutPieces(const Fragment& f, size_t total, Fn&& piece) {
  // A positive split count caps the number of pieces; 0 means no cap. For example, with total 10,
  // splits 2 and a first piece of 3, the second piece takes the remaining 7.
  int64_t splits = RandU(f.max_split_min, f.max_split_max);
  size_t pos = 0;
  for (int64_t i = 1; pos < total; ++i) {
    size_t n = PieceLength(f);
    if (splits > 0 && i >= splits) n = total - pos;
    // The last piece is clamped to the bytes that remain.
    n = std::min(n, total - pos);
    piece(pos, n);
    pos += n;
  }
}

std::vector<FragmentWrite> PlanTlsHello(const Fragment& f, std::span<const uint8_t> data) {
  // The write must hold more than the 5-byte record header, and its first byte must be the
  // handshake type.
  if (data.size() <= 5 || data[0] != 0x16) return {};
  // Header bytes 3 and 4 hold the body length; for example, 0x02 0x00 gives 512.
  size_t record_len = static_cast<size_t>(data[3]) << 8 | data[4];
  // An incomplete record gives an empty plan, so the write goes out unchanged.
  if (data.size() < record_len + 5) return {};
  std::span<const uint8_t> body = data.subspan(5, record_len);
  std::vector<FragmentWrite> out;
  FragmentWrite gathered;
  CutPieces(f, body.size(), [&](size_t pos, size_t n) {
    FragmentWrite w;
    // When interval_max is nonzero, each record is its own write with a pause. When it is 0, all
    // records are concatenated into one write.
    std::vector<uint8_t>& rec = f.interval_max != 0 ? w.bytes : gathered.bytes;
    // Each record repeats the original's first three header bytes and carries its own piece
    // length.
    rec.insert(rec.end(), data.begin(), data.begin() + 3);
    rec.push_back(static_cast<uint8_t>(n >> 8));
    rec.push_back(static_cast<uint8_t>(n));
    auto piece = body.subspan(pos, n);
    rec.insert(rec.end(), piece.begin(), piece.end());
    if (f.interval_max != 0) {
      w.pause = PauseOf(f);
      out.push_back(std::move(w));
    }
  });
  if (f.interval_max == 0) out.push_back(std::move(gathered));
  // Any bytes after the record become a final write with no pause.
  if (data.size() > record_len + 5) {
    auto rest = data.subspan(record_len + 5);
    out.push_back(FragmentWrite{std::vector<uint8_t>(rest.begin(), rest.end())});
  }
  return out;
}

std::vector<FragmentWrite> PlanRange(const Fragment& f, std::span<const uint8_t> data) {
  std::vector<FragmentWrite> out;
  CutPieces(f, data.size(), [&](size_t pos, size_t n) {
    auto piece = data.subspan(pos, n);
    out.push_back(FragmentWrite{std::vector<uint8_t>(piece.begin(), piece.end()), PauseOf(f)});
  });
  return out;
}

}  // namespace

std::vector<FragmentWrite> PlanFragment(const Fragment& f, uint64_t n, std::span<const uint8_t> data) {
  // In this mode, writes after the first always go out unchanged.
  if (f.TLSHelloMode()) return n == 1 ? PlanTlsHello(f, data) : std::vector<FragmentWrite>{};
  if (f.packets_from == 0 || (n >= f.packets_from && n <= f.packets_to)) return PlanRange(f, data);
  return {};
}

}  // namespace vexlo::proxy::freedom
