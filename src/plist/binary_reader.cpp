// Reader of the binary form. Layout: "bplist00", the objects, a table of object offsets, and a
// 32-byte trailer (offset size, reference size, object count, top object, table offset).
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "plist/plist.hpp"
#include "plist/utf16.hpp"

namespace zeva::plist {
namespace {

constexpr size_t kTrailerBytes = 32;

uint64_t be_uint(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

Unexpected<PlistError> malformed(std::string text) {
  return unexpected(PlistError{PlistError::Kind::Malformed, "binary property list: " + std::move(text)});
}
Unexpected<PlistError> limit(std::string text) {
  return unexpected(PlistError{PlistError::Kind::Limit, "binary property list: " + std::move(text)});
}

class BinaryReader {
 public:
  BinaryReader(std::span<const uint8_t> data, const ReadLimits& limits) : d_(data), limits_(limits) {}

  Result<Value, PlistError> run() {
    if (d_.size() > limits_.max_input_bytes)
      return limit(fmt::format("input of {} bytes is over the limit of {} bytes", d_.size(), limits_.max_input_bytes));
    if (d_.size() < kBinaryMagic.size() || std::memcmp(d_.data(), kBinaryMagic.data(), kBinaryMagic.size()) != 0)
      return malformed("missing the \"bplist00\" header");
    if (d_.size() < kBinaryMagic.size() + 1 + 1 + kTrailerBytes) return malformed("too short to hold a trailer");
    const uint8_t* t = d_.data() + d_.size() - kTrailerBytes;
    offset_size_ = t[6];
    ref_size_ = t[7];
    num_objects_ = be_uint(t + 8, 8);
    const uint64_t top = be_uint(t + 16, 8);
    table_offset_ = be_uint(t + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8) return malformed(fmt::format("offset size {} is not 1 to 8", offset_size_));
    if (ref_size_ < 1 || ref_size_ > 8) return malformed(fmt::format("reference size {} is not 1 to 8", ref_size_));
    if (num_objects_ == 0) return malformed("holds no objects");
    if (top >= num_objects_) return malformed(fmt::format("top object {} is not among the {} objects", top, num_objects_));
    const uint64_t trailer_at = d_.size() - kTrailerBytes;
    if (table_offset_ <= kBinaryMagic.size() || table_offset_ > trailer_at)
      return malformed(fmt::format("offset table at {} lies outside the file", table_offset_));
    const uint64_t table_room = trailer_at - table_offset_;
    if (num_objects_ > table_room / offset_size_)
      return malformed(fmt::format("offset table of {} objects does not fit in the file", num_objects_));
    if (num_objects_ * offset_size_ != table_room)
      return malformed(fmt::format("{} bytes of trailing content after the offset table", table_room - num_objects_ * offset_size_));
    state_.assign(num_objects_, 0);
    TRY_VOID(count_references(top, 0));
    uint64_t copies = 0;
    TRY_VOID(measure(top, 0, copies));
    return read_object(top);
  }

 private:
  // What an object adds to the tree each time it appears: 32 bytes per value plus the bytes of its
  // texts and data (UTF-16 counted at three bytes a unit), and how many containers deep it goes.
  struct Size {
    uint64_t cost = 0;
    uint32_t height = 0;
  };
  static constexpr uint64_t kValueCost = 32;
  // A text or data this short, met again, costs no more than the reference that names it.
  static constexpr uint64_t kShortLeaf = 64;

  // state_ per object: how many references reach it (0, 1, or 2 for "more than once"), and the
  // marks of the walk in count_references.
  static constexpr uint8_t kRefsMask = 0x3, kOnPath = 0x4, kWalked = 0x8;
  uint8_t refs(uint64_t index) const { return state_[index] & kRefsMask; }

  static uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

  // The container at `off`: kind (0xA array, 0xD dictionary, else not a container), its count of
  // entries and where its references start.
  struct Container {
    uint8_t kind = 0;
    uint64_t count = 0, refs_at = 0;
    uint64_t slots() const { return kind == 0xD ? count * 2 : count; }
  };
  Result<Container, PlistError> container_at(uint64_t index, uint64_t off) {
    Container c;
    c.kind = d_[off] >> 4;
    if (c.kind != 0xA && c.kind != 0xD) return c;
    c.refs_at = off + 1;
    c.count = TRY(read_count(d_[off] & 0xF, c.refs_at, index));
    const uint64_t slots_per = c.kind == 0xD ? 2 : 1;
    if (c.count > (table_offset_ - c.refs_at) / ref_size_ / slots_per)
      return malformed(fmt::format("object {} runs past the object area", index));
    return c;
  }

  // First walk: which objects the tree reaches and how often. Every reachable container is walked
  // once, so reference cycles, missing objects and containers nested too deep are found here,
  // before any value is built.
  Result<void, PlistError> count_references(uint64_t index, uint32_t depth) {
    uint8_t& st = state_[index];
    if (st & kOnPath) return malformed(fmt::format("object {} contains itself (reference cycle)", index));
    if (refs(index) < 2) ++st;
    if (st & kWalked) return {};
    st |= kWalked;
    const Container c = TRY(container_at(index, TRY(object_offset(index))));
    if (c.kind != 0xA && c.kind != 0xD) return {};
    if (depth >= limits_.max_depth) return limit(fmt::format("containers nested deeper than {} levels", limits_.max_depth));
    state_[index] |= kOnPath;
    for (uint64_t i = 0; i < c.slots(); ++i) TRY_VOID(count_references(TRY(read_ref(c.refs_at + i * ref_size_, index)), depth + 1));
    state_[index] &= static_cast<uint8_t>(~kOnPath);
    return {};
  }

  // Second walk: the size of the tree. Each object is sized once; an object met again is a copy of
  // it. A reference in a container walked for the first time stands for one value of the tree, so
  // only copies can make the tree grow beyond the file: a container met again (its whole tree),
  // and a long text or data met again. Those are added up, and a file whose copies pass the budget
  // is refused before anything is built.
  Result<Size, PlistError> measure(uint64_t index, uint32_t depth, uint64_t& copies) {
    const bool shared = refs(index) > 1;
    if (auto it = shared ? sizes_.find(index) : sizes_.end(); it != sizes_.end()) {
      const Size z = it->second;
      if (z.height > 0 && depth + z.height > limits_.max_depth)
        return limit(fmt::format("containers nested deeper than {} levels", limits_.max_depth));
      if (z.height > 0 || z.cost > kValueCost + kShortLeaf) copies = saturating_add(copies, z.cost);
      if (copies > limits_.max_copied_bytes)
        return limit("decoded values grow far beyond the input (shared objects); refused");
      return z;
    }
    const uint64_t off = TRY(object_offset(index));
    const Container c = TRY(container_at(index, off));
    Size z{kValueCost, 0};
    if (c.kind == 0xA || c.kind == 0xD) {
      for (uint64_t i = 0; i < c.slots(); ++i) {
        const Size child = TRY(measure(TRY(read_ref(c.refs_at + i * ref_size_, index)), depth + 1, copies));
        z.cost = saturating_add(z.cost, child.cost);
        z.height = std::max(z.height, child.height + 1);
      }
      z.height = std::max<uint32_t>(z.height, 1);
    } else {
      z.cost += TRY(leaf_bytes(index, off));
    }
    if (shared) sizes_.emplace(index, z);
    return z;
  }

  // The bytes of a text or data object (0 for other scalars).
  Result<uint64_t, PlistError> leaf_bytes(uint64_t index, uint64_t off) {
    const uint8_t kind = d_[off] >> 4;
    if (kind != 0x4 && kind != 0x5 && kind != 0x6) return 0;
    uint64_t pos = off + 1;
    const uint64_t n = TRY(read_count(d_[off] & 0xF, pos, index));
    if (kind != 0x6) return n;
    return n > (table_offset_ - pos) / 2 ? 0 : n * 3;
  }

  // Last walk: the values. Each object is decoded once; one that the tree holds more than once is
  // kept as first decoded, and every further reference copies it.
  Result<Value, PlistError> read_object(uint64_t index) {
    const bool shared = refs(index) > 1;
    if (auto it = shared ? decoded_.find(index) : decoded_.end(); it != decoded_.end()) return it->second;
    const uint64_t off = TRY(object_offset(index));
    const Container c = TRY(container_at(index, off));
    Value v;
    if (c.kind == 0xA) v = TRY(read_array(index, c));
    else if (c.kind == 0xD) v = TRY(read_dict(index, c));
    else v = TRY(read_leaf(index, off));
    if (shared) decoded_.emplace(index, v);
    return v;
  }

  Result<Value, PlistError> read_array(uint64_t index, const Container& c) {
    Array a;
    a.reserve(c.count);
    for (uint64_t i = 0; i < c.count; ++i) a.push_back(TRY(read_object(TRY(read_ref(c.refs_at + i * ref_size_, index)))));
    return Value(std::move(a));
  }

  Result<Value, PlistError> read_dict(uint64_t index, const Container& c) {
    std::vector<std::string> keys;
    keys.reserve(c.count);
    for (uint64_t i = 0; i < c.count; ++i) {
      Value k = TRY(read_object(TRY(read_ref(c.refs_at + i * ref_size_, index))));
      std::string* s = k.as_string_mut();
      if (!s) return malformed(fmt::format("object {} is a dictionary with a {} key", index, type_name(k.type())));
      keys.push_back(std::move(*s));
    }
    if (auto dup = find_duplicate(keys)) return malformed(fmt::format("duplicate key `{}` in a dictionary", *dup));
    Dictionary d;
    d.reserve(c.count);
    const uint64_t values_at = c.refs_at + c.count * ref_size_;
    for (uint64_t i = 0; i < c.count; ++i)
      d.append(std::move(keys[i]), TRY(read_object(TRY(read_ref(values_at + i * ref_size_, index)))));
    return Value(std::move(d));
  }

  Result<uint64_t, PlistError> object_offset(uint64_t index) {
    const uint64_t off = be_uint(d_.data() + table_offset_ + index * offset_size_, offset_size_);
    if (off < kBinaryMagic.size() || off >= table_offset_)
      return malformed(fmt::format("object {} has offset {} outside the object area", index, off));
    return off;
  }

  // Bytes [pos, pos+n) must lie inside the object area.
  Result<void, PlistError> need(uint64_t pos, uint64_t n, uint64_t index) {
    if (pos > table_offset_ || n > table_offset_ - pos)
      return malformed(fmt::format("object {} runs past the object area", index));
    return {};
  }

  // The count of a data, string or container object: the low nibble, or an integer object after the
  // marker when the nibble is 0xF. Sets pos to the first byte after the count.
  Result<uint64_t, PlistError> read_count(uint8_t info, uint64_t& pos, uint64_t index) {
    if (info != 0xF) return static_cast<uint64_t>(info);
    TRY_VOID(need(pos, 1, index));
    const uint8_t m = d_[pos];
    if ((m >> 4) != 0x1 || (m & 0xF) > 3) return malformed(fmt::format("object {} has a malformed length", index));
    const size_t n = size_t{1} << (m & 0xF);
    TRY_VOID(need(pos + 1, n, index));
    const uint64_t count = be_uint(d_.data() + pos + 1, n);
    if (n == 8 && (count >> 63)) return malformed(fmt::format("object {} has a negative length", index));
    pos += 1 + n;
    return count;
  }

  Result<uint64_t, PlistError> read_ref(uint64_t pos, uint64_t index) {
    const uint64_t r = be_uint(d_.data() + pos, ref_size_);
    if (r >= num_objects_)
      return malformed(fmt::format("object {} refers to object {}, which does not exist", index, r));
    return r;
  }

  Result<Value, PlistError> read_leaf(uint64_t index, uint64_t off) {
    const uint8_t marker = d_[off];
    const uint8_t kind = marker >> 4, info = marker & 0xF;
    uint64_t pos = off + 1;
    switch (kind) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return malformed(fmt::format("object {} has the unsupported marker 0x{:02x}", index, marker));
      case 0x1: {
        if (info > 4) return malformed(fmt::format("object {} is an integer of unsupported size", index));
        const size_t n = size_t{1} << info;
        TRY_VOID(need(pos, n, index));
        const uint8_t* p = d_.data() + pos;
        if (n <= 4) return Value(Integer::from_unsigned(be_uint(p, n)));
        if (n == 8) return Value(Integer::from_signed(static_cast<int64_t>(be_uint(p, 8))));
        // 16 bytes, signed: the value must fit -2^63 .. 2^64-1.
        const uint64_t hi = be_uint(p, 8), lo = be_uint(p + 8, 8);
        if (hi == 0) return Value(Integer::from_unsigned(lo));
        if (hi == UINT64_MAX && (lo >> 63)) return Value(Integer::from_signed(static_cast<int64_t>(lo)));
        return malformed(fmt::format("object {} is an integer outside the 64-bit range", index));
      }
      case 0x2: {
        if (info == 2) {
          TRY_VOID(need(pos, 4, index));
          const uint32_t bits = static_cast<uint32_t>(be_uint(d_.data() + pos, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return Value(Real{static_cast<double>(f)});
        }
        if (info == 3) {
          TRY_VOID(need(pos, 8, index));
          const uint64_t bits = be_uint(d_.data() + pos, 8);
          double v;
          std::memcpy(&v, &bits, 8);
          return Value(Real{v});
        }
        return malformed(fmt::format("object {} is a real of unsupported size", index));
      }
      case 0x3: {
        if (info != 3) return malformed(fmt::format("object {} is a date of unsupported size", index));
        TRY_VOID(need(pos, 8, index));
        const uint64_t bits = be_uint(d_.data() + pos, 8);
        double v;
        std::memcpy(&v, &bits, 8);
        return Value(Date{v});
      }
      case 0x4: {
        const uint64_t n = TRY(read_count(info, pos, index));
        TRY_VOID(need(pos, n, index));
        Data data;
        data.bytes.assign(d_.data() + pos, d_.data() + pos + n);
        return Value(std::move(data));
      }
      case 0x5: {
        const uint64_t n = TRY(read_count(info, pos, index));
        TRY_VOID(need(pos, n, index));
        std::string s(reinterpret_cast<const char*>(d_.data() + pos), n);
        for (unsigned char c : s)
          if (c >= 0x80) return malformed(fmt::format("object {} is an ASCII string with a byte above 0x7F", index));
        return Value(std::move(s));
      }
      case 0x6: {
        const uint64_t units = TRY(read_count(info, pos, index));
        if (units > (table_offset_ - pos) / 2) return malformed(fmt::format("object {} runs past the object area", index));
        auto s = utf16be_to_utf8(d_.data() + pos, units);
        if (!s) return malformed(fmt::format("object {} is a UTF-16 string with an unpaired surrogate", index));
        return Value(std::move(*s));
      }
      case 0x8: {
        const size_t n = static_cast<size_t>(info) + 1;
        if (n > 8) return malformed(fmt::format("object {} is a uid wider than 8 bytes", index));
        TRY_VOID(need(pos, n, index));
        return Value(Uid{be_uint(d_.data() + pos, n)});
      }
      default:
        return malformed(fmt::format("object {} has the unsupported marker 0x{:02x}", index, marker));
    }
  }

  static std::optional<std::string> find_duplicate(const std::vector<std::string>& keys) {
    if (keys.size() <= 8) {
      for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j)
          if (keys[i] == keys[j]) return keys[i];
      return std::nullopt;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(keys.size());
    for (const auto& k : keys)
      if (!seen.insert(k).second) return k;
    return std::nullopt;
  }

  std::span<const uint8_t> d_;
  const ReadLimits& limits_;
  uint8_t offset_size_ = 0, ref_size_ = 0;
  uint64_t num_objects_ = 0, table_offset_ = 0;
  std::vector<uint8_t> state_;
  // Objects the tree holds more than once: their sizes, then their values as first decoded.
  std::unordered_map<uint64_t, Size> sizes_;
  std::unordered_map<uint64_t, Value> decoded_;
};

}  // namespace

Result<Value, PlistError> read_binary(std::span<const uint8_t> bytes, const ReadLimits& limits) {
  return BinaryReader(bytes, limits).run();
}

Format detect_format(std::span<const uint8_t> bytes) {
  if (bytes.size() >= kBinaryMagic.size() && std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0)
    return Format::Binary;
  return Format::Xml;
}

Result<Value, PlistError> read(std::span<const uint8_t> bytes, const ReadLimits& limits) {
  if (detect_format(bytes) == Format::Binary) return read_binary(bytes, limits);
  return read_xml(bytes, limits);
}

}  // namespace zeva::plist
