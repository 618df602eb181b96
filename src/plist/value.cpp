/*
 * Implements the value types' exact number access, equality, dictionary editing, calendar
 * conversion and diagnostic text. Dates are kept as seconds from 2001, and both calendar
 * directions go through a day count from 1970, so the two day functions must stay exact inverses.
 * Rendering recurses through arrays and dictionaries with one shared output string and a growing
 * indent, and uses the calendar conversion for dates that have a civil form.
 */
#include "plist/value.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace zeva::plist {

std::optional<int64_t> Integer::as_i64() const {
  if (big_) return std::nullopt;
  return static_cast<int64_t>(bits_);
}

// A value that is not big but has its top bit set is negative, since from_unsigned marks
// everything above INT64_MAX as big.
std::optional<uint64_t> Integer::as_u64() const {
  if (big_) return bits_;
  if (static_cast<int64_t>(bits_) < 0) return std::nullopt;
  return bits_;
}

// Only the upper end needs clamping, because the negative range of Integer is that of int64.
int64_t Integer::clamp_i64() const { return big_ ? INT64_MAX : static_cast<int64_t>(bits_); }

std::string Integer::to_string() const {
  if (big_) return fmt::format("{}", bits_);
  return fmt::format("{}", static_cast<int64_t>(bits_));
}

namespace {
bool same_bits(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}
}  // namespace

bool operator==(const Real& a, const Real& b) { return same_bits(a.value, b.value); }
bool operator==(const Date& a, const Date& b) { return same_bits(a.since_2001, b.since_2001); }

// The pointer leads into entries_, so a later set, append or erase can invalidate it. If append
// let a key in twice, the first one is found.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

void Dictionary::set(std::string key, Value v) {
  if (Value* old = find(key)) {
    *old = std::move(v);
    return;
  }
  entries_.push_back(Entry{std::move(key), std::move(v)});
}

void Dictionary::append(std::string key, Value v) { entries_.push_back(Entry{std::move(key), std::move(v)}); }

// Removes the first match only and shifts later entries down, so insertion order holds.
bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Order counts: the same pairs inserted in another order compare unequal.
bool operator==(const Dictionary& a, const Dictionary& b) { return a.entries_ == b.entries_; }

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Boolean: return "boolean";
    case Type::Integer: return "integer";
    case Type::Real: return "real";
    case Type::Date: return "date";
    case Type::Data: return "data";
    case Type::String: return "string";
    case Type::Uid: return "uid";
    case Type::Array: return "array";
    case Type::Dictionary: return "dictionary";
  }
  return "unknown";
}

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian calendar).
namespace {
constexpr int64_t kSecondsFrom1970To2001 = 978307200;

// Years are counted from March, which puts the leap day last; January and February belong to the
// year before. For 2001-01-01, y becomes 2000, era 5, yoe 0 and doy 306, so the result is 5 *
// 146097 + 306 - 719468 = 11323.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years, which keeps
  // yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Takes the steps of days_from_civil backwards: 11323 becomes era 5 with doe 306, then yoe 0, doy
// 306 and mp 10, which is 1 January, and the last line moves the year from 2000 to 2001.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
}  // namespace

std::optional<CivilTime> to_civil(const Date& date) {
  if (!std::isfinite(date.since_2001)) return std::nullopt;
  // Years 1..9999 span about +-3.2e11 s around 2001; anything beyond is refused before any cast.
  if (std::fabs(date.since_2001) > 4e11) return std::nullopt;
  // Rounds down rather than toward zero, so that half a second before 2001 falls in 23:59:59 of
  // 2000-12-31. The fraction is dropped.
  const int64_t secs = static_cast<int64_t>(std::floor(date.since_2001)) + kSecondsFrom1970To2001;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // C++ division truncates toward zero: second -1 gives day 0 and rem -1, corrected here to day -1
  // and rem 86399.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 1 || y > 9999) return std::nullopt;
  return CivilTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
                   static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60)};
}

// Fields are not range-checked here; parse_date in the XML reader does that before it calls.
Date from_civil(const CivilTime& c) {
  const int64_t days = days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  const int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - kSecondsFrom1970To2001;
  return Date{static_cast<double>(secs)};
}

namespace {

void render(std::string& out, const Value& v, int indent);

void pad(std::string& out, int indent) { out.append(static_cast<size_t>(indent) * 2, ' '); }

void render_dict(std::string& out, const Dictionary& d, int indent) {
  if (d.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (const auto& e : d) {
    pad(out, indent + 1);
    out += e.key;
    out += ": ";
    render(out, e.value, indent + 1);
    out += '\n';
  }
  pad(out, indent);
  out += '}';
}

void render(std::string& out, const Value& v, int indent) {
  switch (v.type()) {
    case Type::Boolean: out += *v.as_bool() ? "true" : "false"; break;
    case Type::Integer: out += v.as_integer()->to_string(); break;
    case Type::Real: out += fmt::format("{}", v.as_real()->value); break;
    case Type::Date: {
      auto c = to_civil(*v.as_date());
      if (c) {
        out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c->year, c->month, c->day, c->hour, c->minute, c->second);
      } else {
        // Dates without a civil form still show their raw seconds.
        out += fmt::format("date({})", v.as_date()->since_2001);
      }
      break;
    }
    case Type::Data: {
      const auto& b = v.as_data()->bytes;
      out += '<';
      const size_t n = b.size() < 20 ? b.size() : 20;
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02X}", b[i]);
      }
      if (b.size() > 20) out += "...";
      out += fmt::format("> ({} bytes)", b.size());
      break;
    }
    case Type::String: out += '"'; out += *v.as_string(); out += '"'; break;
    case Type::Uid: out += fmt::format("Uid({})", v.as_uid()->value); break;
    case Type::Array: {
      const auto& a = *v.as_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (const auto& x : a) {
        pad(out, indent + 1);
        render(out, x, indent + 1);
        out += ",\n";
      }
      pad(out, indent);
      out += ']';
      break;
    }
    case Type::Dictionary: render_dict(out, *v.as_dictionary(), indent); break;
  }
}

}  // namespace

std::string debug_render(const Value& v) {
  std::string out;
  render(out, v, 0);
  return out;
}

std::string debug_render(const Dictionary& d) {
  std::string out;
  render_dict(out, d, 0);
  return out;
}

}  // namespace zeva::plist
