// Object keys chosen against the standard library's string hash, whose seed is fixed when the library
// is built: under it, every key falls on the first few slots of any power-of-two table of up to
// `table_slots` slots, so that a table probed from that hash walks all the keys placed before.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zeva::test {

// `count` keys of the same length as ordinary_keys gives (found by trying those keys in turn).
std::vector<std::string> colliding_keys(size_t count, size_t table_slots);
// `count` keys of the same form, taken as they come.
std::vector<std::string> ordinary_keys(size_t count);
// A JSON object of those keys, each with the value 0.
std::string object_of_keys(const std::vector<std::string>& keys);

}  // namespace zeva::test
