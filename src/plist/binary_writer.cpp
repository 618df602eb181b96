// Writer of the binary form. Objects are numbered depth-first (a container before its children,
// a dictionary's keys before its values); equal scalars are written once and shared, as other
// writers of this form do, which keeps manifests with repeated keys small.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "plist/plist.hpp"
#include "plist/utf16.hpp"

namespace zeva::plist {
namespace {

// The narrowest of 1, 2, 4 or 8 bytes that holds max_value: 255 gives 1, 256 gives 2.
uint8_t size_for(uint64_t max_value) {
  if (max_value < (1ull << 8)) return 1;
  if (max_value < (1ull << 16)) return 2;
  if (max_value < (1ull << 32)) return 4;
  return 8;
}

// Appends the low n bytes of v, most significant first, so 0x0102 with n = 2 becomes 01 02. Higher
// bits are dropped without notice, so n must be wide enough for v.
void put_be(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Works in two passes: flatten numbers every object, then write_object emits them in that order.
// It keeps pointers and views into the given Value, which must stay alive and unchanged until run
// returns. One writer serves one run, since its tables are not reset.
class BinaryWriter {
 public:
  Result<std::vector<uint8_t>, PlistError> run(const Value& top) {
    TRY_VOID(flatten(top));
    // References are as wide as the highest object number needs, so numbering must be finished
    // before any container is written. With 256 objects the highest is 255 and one byte is enough.
    // flatten adds at least one object, so the subtraction cannot wrap.
    ref_size_ = size_for(objects_.size() - 1);
    // One pointer and a length: clang 14 with ASan once folded begin() and end() of the header's
    // constant to two different copies of the literal.
    out_.resize(kBinaryMagic.size());
    std::memcpy(out_.data(), kBinaryMagic.data(), kBinaryMagic.size());
    offsets_.reserve(objects_.size());
    for (size_t i = 0; i < objects_.size(); ++i) {
      offsets_.push_back(out_.size());
      TRY_VOID(write_object(i));
    }
    const uint64_t table_offset = out_.size();
    // The table starts after the last object, so a width that holds its position holds every
    // object offset too.
    const uint8_t offset_size = size_for(table_offset);
    for (uint64_t off : offsets_) put_be(out_, off, offset_size);
    // Six zero bytes, the two sizes and three 8-byte numbers make up the 32-byte trailer. The top
    // object is written as 0 because flatten numbers the root first.
    out_.insert(out_.end(), 6, 0);
    out_.push_back(offset_size);
    out_.push_back(ref_size_);
    put_be(out_, objects_.size(), 8);
    put_be(out_, 0, 8);
    put_be(out_, table_offset, 8);
    return std::move(out_);
  }

 private:
  struct Obj {
    const Value* v;
    // Children's object numbers for containers (keys then values for dictionaries).
    std::vector<uint64_t> refs;
    // A dictionary key has no Value of its own.
    const std::string* key = nullptr;
  };

  // A key and a string value with the same text share one object, whichever came first: {"a": "a"}
  // becomes dictionary 0 and string 1, with references 1, 1. For a key, v is null and the text is
  // reached through Obj::key.
  Result<uint64_t, PlistError> intern_string(const std::string& s, const Value* v) {
    auto it = strings_.find(s);
    if (it != strings_.end()) return it->second;
    const uint64_t id = objects_.size();
    objects_.push_back(Obj{v, {}, v ? nullptr : &s});
    strings_.emplace(std::string_view(s), id);
    return id;
  }

  // Returns the number of an equal scalar already met, or adds a new object. Each type needs a map
  // of its own, or values such as true and 1 would merge.
  template <class Map, class K>
  uint64_t intern(Map& m, K key, const Value& v) {
    auto it = m.find(key);
    if (it != m.end()) return it->second;
    const uint64_t id = objects_.size();
    objects_.push_back(Obj{&v, {}});
    m.emplace(key, id);
    return id;
  }

  // Comparing bit patterns keeps 0.0 and -0.0 apart and lets identical NaNs share an object, which
  // comparing doubles would not.
  static uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
  }

  Result<uint64_t, PlistError> flatten(const Value& v) {
    switch (v.type()) {
      case Type::Boolean: return intern(bools_, *v.as_bool(), v);
      case Type::Integer: {
        const Integer& i = *v.as_integer();
        // Key: the 64 bits plus whether the value is 2^63 or more.
        const auto u = i.as_u64();
        // -1 and 2^64-1 have the same 64 bits, so the large values go into a map of their own.
        const bool big = u && *u > static_cast<uint64_t>(INT64_MAX);
        const uint64_t bits = big ? *u : static_cast<uint64_t>(*i.as_i64());
        return intern(big ? big_ints_ : ints_, bits, v);
      }
      case Type::Real: return intern(reals_, bits_of(v.as_real()->value), v);
      case Type::Date: return intern(dates_, bits_of(v.as_date()->since_2001), v);
      case Type::Uid: return intern(uids_, v.as_uid()->value, v);
      case Type::String: return intern_string(*v.as_string(), &v);
      case Type::Data: {
        // Data is not looked up among earlier objects, so equal blobs are each written out.
        const uint64_t id = objects_.size();
        objects_.push_back(Obj{&v, {}});
        return id;
      }
      case Type::Array: {
        const uint64_t id = objects_.size();
        objects_.push_back(Obj{&v, {}});
        std::vector<uint64_t> refs;
        refs.reserve(v.as_array()->size());
        for (const auto& x : *v.as_array()) refs.push_back(TRY(flatten(x)));
        // The children are collected in a local vector and the object is looked up again by
        // number, because the recursion may grow objects_ and invalidate a reference held across
        // it.
        objects_[id].refs = std::move(refs);
        return id;
      }
      case Type::Dictionary: {
        const uint64_t id = objects_.size();
        objects_.push_back(Obj{&v, {}});
        const auto& d = *v.as_dictionary();
        std::vector<uint64_t> refs;
        refs.reserve(d.size() * 2);
        // All keys are numbered before any value, matching the order of the references in the
        // file. {"a": 1, "b": 1} gives dictionary 0, keys 1 and 2, and integer 3, so refs is 1, 2,
        // 3, 3.
        for (const auto& e : d) refs.push_back(TRY(intern_string(e.key, nullptr)));
        for (const auto& e : d) refs.push_back(TRY(flatten(e.value)));
        objects_[id].refs = std::move(refs);
        return id;
      }
    }
    return unexpected(PlistError{PlistError::Kind::Unwritable, "unknown value type"});
  }

  // Counts up to 14 fit in the marker's low nibble. From 15 on the nibble is 0xF and an integer
  // object follows: an ASCII string of 300 bytes starts 5F 11 01 2C.
  void put_marker_count(uint8_t kind, uint64_t n) {
    if (n < 15) {
      out_.push_back(static_cast<uint8_t>(kind | n));
      return;
    }
    out_.push_back(static_cast<uint8_t>(kind | 0xF));
    const uint8_t sz = size_for(n);
    // The low nibble of an integer marker is the power of two of its byte count, so 1, 2, 4 and 8
    // bytes become 0 to 3.
    out_.push_back(static_cast<uint8_t>(0x10 | (sz == 1 ? 0 : sz == 2 ? 1 : sz == 4 ? 2 : 3)));
    put_be(out_, n, sz);
  }

  Result<void, PlistError> write_string(const std::string& s) {
    bool ascii = true;
    for (unsigned char c : s)
      if (c >= 0x80) {
        ascii = false;
        break;
      }
    if (ascii) {
      put_marker_count(0x50, s.size());
      out_.insert(out_.end(), s.begin(), s.end());
      return {};
    }
    scratch_.clear();
    auto units = utf8_to_utf16be(s, scratch_);
    if (!units) return unexpected(PlistError{PlistError::Kind::InvalidUtf8, "a string is not valid UTF-8"});
    // The count is in 16-bit units, not bytes, and is known only after conversion, hence the
    // scratch buffer. "é" is written as 61 00 E9.
    put_marker_count(0x60, *units);
    out_.insert(out_.end(), scratch_.begin(), scratch_.end());
    return {};
  }

  void put_refs(const std::vector<uint64_t>& refs) {
    for (uint64_t r : refs) put_be(out_, r, ref_size_);
  }

  Result<void, PlistError> write_object(size_t index) {
    const Obj& o = objects_[index];
    // Must come first: an object created for a key has a null v.
    if (o.key) return write_string(*o.key);
    const Value& v = *o.v;
    switch (v.type()) {
      case Type::Boolean: out_.push_back(*v.as_bool() ? 0x09 : 0x08); break;
      case Type::Integer: {
        const Integer& i = *v.as_integer();
        // The reader takes integers of 1, 2 and 4 bytes as unsigned, so even -1 needs the 8-byte
        // form.
        if (i.is_negative()) {
          out_.push_back(0x13);
          put_be(out_, static_cast<uint64_t>(*i.as_i64()), 8);
          break;
        }
        const uint64_t u = *i.as_u64();
        if (u < (1ull << 8)) {
          out_.push_back(0x10);
          put_be(out_, u, 1);
        } else if (u < (1ull << 16)) {
          out_.push_back(0x11);
          put_be(out_, u, 2);
        } else if (u < (1ull << 32)) {
          out_.push_back(0x12);
          put_be(out_, u, 4);
        } else if (u <= static_cast<uint64_t>(INT64_MAX)) {
          out_.push_back(0x13);
          put_be(out_, u, 8);
        } else {
          // 2^63 and above do not fit the signed 8-byte form: a 16-byte signed integer.
          out_.push_back(0x14);
          put_be(out_, 0, 8);
          put_be(out_, u, 8);
        }
        break;
      }
      case Type::Real:
        out_.push_back(0x23);
        put_be(out_, bits_of(v.as_real()->value), 8);
        break;
      case Type::Date:
        out_.push_back(0x33);
        put_be(out_, bits_of(v.as_date()->since_2001), 8);
        break;
      case Type::Data: {
        const auto& b = v.as_data()->bytes;
        put_marker_count(0x40, b.size());
        out_.insert(out_.end(), b.begin(), b.end());
        break;
      }
      case Type::String: TRY_VOID(write_string(*v.as_string())); break;
      case Type::Uid: {
        const uint64_t u = v.as_uid()->value;
        const uint8_t sz = size_for(u);
        // A uid's low nibble is its byte count less one: 300 takes two bytes and is written 81 01
        // 2C.
        out_.push_back(static_cast<uint8_t>(0x80 | (sz - 1)));
        put_be(out_, u, sz);
        break;
      }
      case Type::Array:
        put_marker_count(0xA0, o.refs.size());
        put_refs(o.refs);
        break;
      case Type::Dictionary:
        // refs holds keys and values together, while the marker counts pairs.
        put_marker_count(0xD0, o.refs.size() / 2);
        put_refs(o.refs);
        break;
    }
    return {};
  }

  std::vector<Obj> objects_;
  // The views point at text inside the caller's Value, not at copies.
  std::unordered_map<std::string_view, uint64_t> strings_;
  std::unordered_map<bool, uint64_t> bools_;
  std::unordered_map<uint64_t, uint64_t> ints_, big_ints_, reals_, dates_, uids_;
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> out_, scratch_;
  uint8_t ref_size_ = 1;
};

}  // namespace

Result<std::vector<uint8_t>, PlistError> write_binary(const Value& v) { return BinaryWriter().run(v); }

}  // namespace zeva::plist
