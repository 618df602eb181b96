#include "support/colliding_keys.hpp"

#include <functional>
#include <string_view>

namespace zeva::test {
namespace {

// The slots a cluster starts in: a key is kept when its hash's low bits, under the largest table's
// mask, fall in these.
constexpr size_t kClusterSlots = 64;

// "k" and twelve hexadecimal digits, counted up in place: a search through millions of them should
// cost the hashing and little else.
class KeyCounter {
 public:
  const std::string& key() const { return key_; }
  void next() {
    for (size_t i = key_.size() - 1; i > 0; --i) {
      char& c = key_[i];
      c = c == '9' ? 'a' : c == 'f' ? '0' : static_cast<char>(c + 1);
      if (c != '0') return;
    }
  }

 private:
  std::string key_ = "k000000000000";
};

}  // namespace

std::vector<std::string> colliding_keys(size_t count, size_t table_slots) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (KeyCounter k; keys.size() < count; k.next())
    if ((std::hash<std::string_view>{}(k.key()) & (table_slots - 1)) < kClusterSlots) keys.push_back(k.key());
  return keys;
}

std::vector<std::string> ordinary_keys(size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (KeyCounter k; keys.size() < count; k.next()) keys.push_back(k.key());
  return keys;
}

std::string object_of_keys(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (const auto& k : keys) text += "\"" + k + "\":0,";
  if (keys.empty()) text += '}';
  else text.back() = '}';
  return text;
}

}  // namespace zeva::test
