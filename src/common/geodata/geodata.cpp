/*
 * Reads geo data files. It maps a file read-only, scans the file's top-level records for the entry
 * whose country code matches, copies that entry and decodes it with a small reader of the
 * protocol-buffers wire form. A table of FieldSpec entries for each record type drives
 * DecodeRecord, which sends each field to its store function by field number and recurses for
 * nested messages. Loader caches the decoded lists per (file, code) pair under one mutex, so later
 * lookups of the same pair share one decoded object.
 */
#include "common/geodata/geodata.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/platform/env_settings.h"

namespace vexlo::common::geodata {

namespace {

constexpr std::string_view kPackage = "common/geodata";

Error fail(std::string message) { return Error::New(kPackage, std::move(message)); }

// A reader of the protocol-buffers wire form over one message.
class Wire {
 public:
  explicit Wire(std::span<const uint8_t> data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }

  // Reads seven bits per byte, least significant group first. The tenth byte (shift 63) may only
  // be 0 or 1, so the value fits in 64 bits. Running out of data, or going past ten bytes, fails.
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::nullopt;
      uint8_t b = data_[pos_++];
      if (shift == 63 && b > 1) return std::nullopt;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  std::optional<std::span<const uint8_t>> bytes() {
    auto n = varint();
    // The length is compared with the remaining byte count, not `pos_ + n`, so a huge length
    // cannot overflow the sum.
    if (!n || *n > data_.size() - pos_) return std::nullopt;
    auto out = data_.subspan(pos_, *n);
    pos_ += *n;
    return out;
  }
  // Skips a field of the wire type; false on a malformed or unknown type.
  bool skip(uint32_t wire_type) {
    switch (wire_type) {
      // Wire types 3 and 4 (groups) and values 6 and 7 fall to the default case and fail the
      // decode.
      case 0: return varint().has_value();
      case 1: return advance(8);
      case 2: return bytes().has_value();
      case 5: return advance(4);
      default: return false;
    }
  }

 private:
  bool advance(size_t n) {
    // Uses the same subtraction form as `bytes` so the bounds check cannot overflow.
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

std::string text(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Calls on_field(number, wire_type, wire) for each field; it returns false to fail.
template <class F>
bool EachField(std::span<const uint8_t> data, F&& on_field) {
  Wire w(data);
  while (!w.done()) {
    auto key = w.varint();
    // A key is the field number << 3 | the wire type. Field number 0 and numbers that do not fit
    // in 32 bits make the record malformed.
    if (!key || (*key >> 3) == 0 || (*key >> 3) > UINT32_MAX) return false;
    if (!on_field(static_cast<uint32_t>(*key >> 3), static_cast<uint32_t>(*key & 7), w)) return false;
  }
  return true;
}

// One field of a record: its number, the wire type it must have (0 varint, 2 bytes) and
// what stores it. A field of another wire type, and an unknown field, is skipped.
template <class T>
struct FieldSpec {
  uint32_t number;
  uint32_t wire_type;
  // Gets the varint for wire type 0 or the bytes for wire type 2, with the other argument left
  // zero or empty. Returning false fails the whole decode.
  bool (*store)(T& out, uint64_t varint, std::span<const uint8_t> bytes);
};

template <class T, size_t N>
bool DecodeRecord(std::span<const uint8_t> data, T& out, const std::array<FieldSpec<T>, N>& fields) {
  return EachField(data, [&](uint32_t n, uint32_t wt, Wire& w) {
    for (const auto& f : fields) {
      if (f.number != n) continue;
      // A known field that arrives with the wrong wire type is skipped, not treated as an error.
      if (wt != f.wire_type) return w.skip(wt);
      if (wt == 0) {
        auto v = w.varint();
        return v && f.store(out, *v, {});
      }
      auto b = w.bytes();
      return b && f.store(out, 0, *b);
    }
    // A field number missing from the table is skipped, provided its wire type can be skipped.
    return w.skip(wt);
  });
}

using Bytes = std::span<const uint8_t>;

// The int value is a varint cast to int64_t, so a negative number written as ten bytes of two's
// complement comes back intact.
constexpr std::array<FieldSpec<Attribute>, 3> kAttributeFields{{
    {1, 2, [](Attribute& a, uint64_t, Bytes b) { return a.key = text(b), true; }},
    {2, 0, [](Attribute& a, uint64_t v, Bytes) { return a.bool_value = v != 0, true; }},
    {3, 0, [](Attribute& a, uint64_t v, Bytes) { return a.int_value = static_cast<int64_t>(v), true; }},
}};

// A type above 3 is stored as 0xff, which matches none of the named types. Each field 3 adds a new
// attribute and decodes it in place; if that nested decode fails, the whole record fails.
constexpr std::array<FieldSpec<Domain>, 3> kDomainFields{{
    {1, 0, [](Domain& d, uint64_t v, Bytes) { return d.type = static_cast<Domain::Type>(v > 3 ? 0xff : v), true; }},
    {2, 2, [](Domain& d, uint64_t, Bytes b) { return d.value = text(b), true; }},
    {3, 2, [](Domain& d, uint64_t, Bytes b) { return DecodeRecord(b, d.attribute.emplace_back(), kAttributeFields); }},
}};

// The address bytes are stored as they are, without a length check; CreateGeoIPSet skips lengths
// other than 4 and 16.
constexpr std::array<FieldSpec<CIDR>, 2> kCidrFields{{
    {1, 2, [](CIDR& c, uint64_t, Bytes b) { return c.ip.assign(b.begin(), b.end()), true; }},
    {2, 0, [](CIDR& c, uint64_t v, Bytes) { return c.prefix = static_cast<uint32_t>(v), true; }},
}};

constexpr std::array<FieldSpec<GeoSite>, 2> kGeoSiteFields{{
    {1, 2, [](GeoSite& s, uint64_t, Bytes b) { return s.country_code = text(b), true; }},
    {2, 2, [](GeoSite& s, uint64_t, Bytes b) { return DecodeRecord(b, s.domain.emplace_back(), kDomainFields); }},
}};

// Decoding never sets `file`, so it stays empty here.
constexpr std::array<FieldSpec<GeoIP>, 3> kGeoIPFields{{
    {1, 2, [](GeoIP& g, uint64_t, Bytes b) { return g.country_code = text(b), true; }},
    {2, 2, [](GeoIP& g, uint64_t, Bytes b) { return DecodeRecord(b, g.cidr.emplace_back(), kCidrFields); }},
    {3, 0, [](GeoIP& g, uint64_t v, Bytes) { return g.reverse_match = v != 0, true; }},
}};

// The file mapped read-only; unmapped when it goes.
class Mapped {
 public:
  Mapped() = default;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  // `addr_` stays null for an empty or unopened file and holds MAP_FAILED after a failed mmap;
  // neither case is unmapped.
  ~Mapped() {
    if (addr_ && addr_ != MAP_FAILED) munmap(addr_, size_);
  }
  Status open(const std::string& path, std::string_view file) {
    // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. Non-regular files are then rejected after fstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail("failed to open file: " + std::string(file)).Base(Error::New(std::strerror(errno)));
    struct stat st {};
    Status err;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      err = fail("failed to open file: " + std::string(file)).Base(Error::New("not a regular file"));
    } else if (st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      addr_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (addr_ == MAP_FAILED) err = fail("failed to open file: " + std::string(file)).Base(Error::New(std::strerror(errno)));
    }
    ::close(fd);
    return err;
  }
  std::span<const uint8_t> data() const {
    if (!addr_ || addr_ == MAP_FAILED) return {};
    return {static_cast<const uint8_t*>(addr_), size_};
  }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

std::string AssetDir() {
  // For example an executable at /opt/app/run gives /opt/app, and one at /run gives "/".
  if (auto dir = platform::EnvSetting("fenk.location.asset"); dir && !dir->empty()) return *dir;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A failed or empty readlink falls back to the current directory.
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : exe.substr(0, slash);
}

Result<std::string> AssetPath(std::string_view file) {
  // The name must be non-empty, must not be "." or "..", and must be at most 255 bytes. The loop
  // then rejects "/", "\\", control characters and DEL, while bytes from 0x80 up are allowed.
  bool plain = !file.empty() && file != "." && file != ".." && file.size() <= 255;
  for (char c : file) plain = plain && c != '/' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  if (!plain) return fail("failed to open file: " + std::string(file)).Base(fail("not a plain file name in the asset folder"));
  std::string dir = AssetDir();
  // Adds a separator unless the folder already ends with one, for example "/" + "geoip.dat".
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(file);
}

Result<std::span<const uint8_t>> FindEntry(std::span<const uint8_t> data, std::string_view code, std::string_view file) {
  size_t pos = 0;
  while (pos < data.size()) {
    // The tag is taken to be one byte and its value is not checked.
    ++pos;  // the record's tag
    // Length: 7-bit groups, least significant first.
    uint64_t len = 0;
    size_t used = 0;
    bool ended = false;
    for (int shift = 0;; shift += 7) {
      if (shift >= 64) return fail("varint overflow");
      // Running out of data in the middle of a length ends the scan as "not found", not as an
      // error.
      if (pos + used >= data.size()) {
        ended = true;
        break;
      }
      uint8_t b = data[pos + used++];
      len |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    // A zero-length record stops the scan, so records after it are never examined.
    if (ended || len == 0) break;
    pos += used;
    if (len > data.size() - pos)
      return fail("record of " + std::to_string(len) + " bytes is longer than the rest of " + std::string(file));
    auto record = data.subspan(pos, len);
    // The `len >= code.size() + 2` test keeps `record[1]` and the memcmp inside the record.
    if (len >= code.size() + 2 && record[1] == code.size() &&
        std::memcmp(record.data() + 2, code.data(), code.size()) == 0)
      return record;
    pos += len;
  }
  return fail("code not found in " + std::string(file) + ": " + std::string(code));
}

Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> entry) {
  GeoSite site;
  // The cause of a decode failure is not kept; only "malformed site list" is reported.
  if (!DecodeRecord(entry, site, kGeoSiteFields)) return fail("malformed site list");
  return site;
}

Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> entry) {
  GeoIP ip;
  if (!DecodeRecord(entry, ip, kGeoIPFields)) return fail("malformed IP list");
  return ip;
}

Result<std::vector<uint8_t>> LoadFile(std::string_view file, std::string_view code) {
  auto path = AssetPath(file);
  if (!path) return path.error();
  Mapped m;
  // A Status converts to true when it holds an error.
  if (auto err = m.open(*path, file)) return err;
  auto entry = FindEntry(m.data(), code, file);
  if (!entry) return entry.error();
  // The entry is copied because the mapping is released when `m` goes out of scope on return.
  return std::vector<uint8_t>(entry->begin(), entry->end());
}

Result<std::shared_ptr<const GeoSite>> Loader::Site(std::string_view file, std::string_view code) {
  // The lock is held across the file read and the decode, so concurrent loads run one at a time
  // and each pair is decoded once.
  std::lock_guard lock(mu_);
  Key key{std::string(file), std::string(code)};
  if (auto it = sites_.find(key); it != sites_.end()) return it->second;
  // Failures are not cached, so a failing pair is read again on every call.
  auto raw = LoadFile(file, code);
  if (!raw) return raw.error();
  auto site = DecodeGeoSite(*raw);
  if (!site) return fail("error unmarshal Site in " + key.first + ": " + key.second).Base(site.error());
  auto shared = std::make_shared<const GeoSite>(std::move(*site));
  sites_.emplace(std::move(key), shared);
  return shared;
}

Result<std::shared_ptr<const GeoIP>> Loader::IP(std::string_view file, std::string_view code) {
  std::lock_guard lock(mu_);
  Key key{std::string(file), std::string(code)};
  if (auto it = ips_.find(key); it != ips_.end()) return it->second;
  auto raw = LoadFile(file, code);
  if (!raw) return raw.error();
  auto ip = DecodeGeoIP(*raw);
  if (!ip) return fail("error unmarshal IP in " + key.first + ": " + key.second).Base(ip.error());
  auto shared = std::make_shared<const GeoIP>(std::move(*ip));
  ips_.emplace(std::move(key), shared);
  return shared;
}

}  // namespace vexlo::common::geodata
