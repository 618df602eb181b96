// Property-list values: dictionary (keys kept in insertion order), array, boolean, integer, real,
// date, data, string and uid. Integers cover the whole signed and unsigned 64-bit range exactly
// (-2^63 .. 2^64-1) and stay apart from reals, so a value read and written again keeps its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zeva::plist {

// An integer in -2^63 .. 2^64-1. Values below 2^63 are held as int64; values from 2^63 up are
// "big" and held as uint64 (the binary form writes them as a 16-byte integer).
class Integer {
 public:
  constexpr Integer() = default;
  static constexpr Integer from_signed(int64_t v) { return Integer(static_cast<uint64_t>(v), false); }
  static constexpr Integer from_unsigned(uint64_t v) {
    return Integer(v, v > static_cast<uint64_t>(INT64_MAX));
  }
  bool is_negative() const { return !big_ && static_cast<int64_t>(bits_) < 0; }
  // The value when it fits the type, else nothing.
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // The value clamped into int64 (for readers that want a plain number and never a wrap).
  int64_t clamp_i64() const;
  std::string to_string() const;
  friend bool operator==(const Integer&, const Integer&) = default;

 private:
  constexpr Integer(uint64_t bits, bool big) : bits_(bits), big_(big) {}
  uint64_t bits_ = 0;
  bool big_ = false;
};

struct Real {
  double value = 0;
  // Bitwise, so that NaN equals itself and 0.0 differs from -0.0 (what a round trip must keep).
  friend bool operator==(const Real& a, const Real& b);
};

// Seconds since 2001-01-01 00:00:00 UTC (negative before it), as the binary form stores them.
struct Date {
  double since_2001 = 0;
  friend bool operator==(const Date& a, const Date& b);
};

struct Data {
  std::vector<uint8_t> bytes;
  friend bool operator==(const Data&, const Data&) = default;
};

// The keyed-archiver reference; the binary form has its own type for it, XML writes {"CF$UID": n}.
struct Uid {
  uint64_t value = 0;
  friend bool operator==(const Uid&, const Uid&) = default;
};

class Value;
struct Entry;
using Array = std::vector<Value>;

// Keys in insertion order. Lookups are linear: dictionaries of this protocol are small, and the
// readers check duplicate keys with their own index while parsing.
class Dictionary {
 public:
  // Special members are defined below, once Entry is complete (clang instantiates them early).
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  size_t size() const;
  bool empty() const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, Value v);
  // Appends without looking for the key (readers that already checked for duplicates).
  void append(std::string key, Value v);
  bool erase(std::string_view key);
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const { return entries_; }
  void reserve(size_t n);
  friend bool operator==(const Dictionary&, const Dictionary&);

 private:
  std::vector<Entry> entries_;
};

enum class Type { Boolean, Integer, Real, Date, Data, String, Uid, Array, Dictionary };
std::string_view type_name(Type t);  // "boolean", "integer", ...

class Value {
 public:
  Value() : v_(false) {}
  Value(bool b) : v_(b) {}
  Value(Integer i) : v_(i) {}
  Value(int v) : v_(Integer::from_signed(v)) {}
  Value(int64_t v) : v_(Integer::from_signed(v)) {}
  Value(uint64_t v) : v_(Integer::from_unsigned(v)) {}
  Value(uint32_t v) : v_(Integer::from_unsigned(v)) {}
  Value(Real r) : v_(r) {}
  Value(double d) : v_(Real{d}) {}
  Value(Date d) : v_(d) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Uid u) : v_(u) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  Type type() const { return static_cast<Type>(v_.index()); }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
  const Real* as_real() const { return std::get_if<Real>(&v_); }
  const Date* as_date() const { return std::get_if<Date>(&v_); }
  const Data* as_data() const { return std::get_if<Data>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string_mut() { return std::get_if<std::string>(&v_); }
  Data* as_data_mut() { return std::get_if<Data>(&v_); }
  const Uid* as_uid() const { return std::get_if<Uid>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* as_dictionary() { return std::get_if<Dictionary>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // Order matches Type.
  std::variant<bool, Integer, Real, Date, Data, std::string, Uid, Array, Dictionary> v_;
};

struct Entry {
  std::string key;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline Dictionary::Dictionary() = default;
inline Dictionary::~Dictionary() = default;
inline Dictionary::Dictionary(const Dictionary&) = default;
inline Dictionary::Dictionary(Dictionary&&) noexcept = default;
inline Dictionary& Dictionary::operator=(const Dictionary&) = default;
inline Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
inline size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline void Dictionary::reserve(size_t n) { entries_.reserve(n); }
inline std::vector<Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline std::vector<Entry>::const_iterator Dictionary::end() const { return entries_.end(); }

// Civil time of a date (UTC), for the XML form and readable renderings. Fails (nothing) outside
// years 1 to 9999 or for a value that is not finite.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
std::optional<CivilTime> to_civil(const Date& d);
Date from_civil(const CivilTime& c);

// A readable multi-line rendering for diagnostics: one entry per line ("key: value"), nested
// containers indented, texts in double quotes, data as at most its first 20 bytes in upper-case
// hexadecimal ("..." when longer) and its length. Never prints more than the data's head.
std::string debug_render(const Value& v);
std::string debug_render(const Dictionary& d);

}  // namespace zeva::plist
