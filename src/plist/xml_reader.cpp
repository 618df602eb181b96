// Reader of the XML form over expat. Entity declarations are refused (no entity expansion beyond
// the five predefined ones and character references), and no external document is ever loaded.
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <expat.h>
#include <fmt/format.h>

#include "core/text.hpp"
#include "plist/plist.hpp"

namespace zeva::plist {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string shorten(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  return std::string(s.substr(0, 40)) + "...";
}

// Accepts surrounding XML space, one sign, and decimal or 0x digits. The magnitude is read
// unsigned and the sign applied last, so both 2^64-1 and -2^63 can be reached: `-0x10` gives mag
// 16 and then -16.
Result<Integer, std::string> parse_integer(std::string_view raw) {
  std::string_view s = trim_xml_space(raw);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return fail(fmt::format("`{}` is not an integer", shorten(raw)));
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("integer `{}` is out of range", shorten(raw)));
  if (ec != std::errc() || p != s.data() + s.size()) return fail(fmt::format("`{}` is not an integer", shorten(raw)));
  if (!neg) return Integer::from_unsigned(mag);
  if (mag > (1ull << 63)) return fail(fmt::format("integer `{}` is out of range", shorten(raw)));
  // Negates in unsigned arithmetic, where 2^63 maps to itself and casts to INT64_MIN; negating it
  // as int64 would overflow.
  return Integer::from_signed(static_cast<int64_t>(0 - mag));
}

Result<double, std::string> parse_real(std::string_view raw) {
  std::string_view s = trim_xml_space(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  // from_chars ignores the locale, so the decimal separator is always a point. The check of the
  // end pointer refuses trailing text such as `1.5x`, and a magnitude too large for a double is an
  // error.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    // Another writer spells infinities out in full.
    if (s == "infinity") return HUGE_VAL;
    if (s == "-infinity") return -HUGE_VAL;
    return fail(fmt::format("`{}` is not a real number", shorten(raw)));
  }
  return d;
}

Result<Date, std::string> parse_date(std::string_view raw) {
  const std::string_view s = trim_xml_space(raw);
  // YYYY-MM-DDTHH:MM:SSZ
  auto bad = [&] { return fail(fmt::format("`{}` is not a date of the form YYYY-MM-DDTHH:MM:SSZ", shorten(raw))); };
  // The length test comes first, so the fixed positions read here and in num lie inside s.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return bad();
  auto num = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  CivilTime c{};
  if (!num(0, 4, c.year) || !num(5, 2, c.month) || !num(8, 2, c.day) || !num(11, 2, c.hour) || !num(14, 2, c.minute) ||
      !num(17, 2, c.second))
    return bad();
  // February has 29 here and the leap test below refuses that day in other years: 2000-02-29
  // passes, 1900-02-29 does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  // The month range must be tested before kDays is indexed.
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > kDays[c.month - 1] ||
      (c.month == 2 && c.day == 29 && !leap) || c.hour > 23 || c.minute > 59 || c.second > 59)
    return bad();
  return from_civil(c);
}

// Builds the tree from expat's callbacks. Open containers sit on stack_, with the plist frame at
// the bottom, while a leaf element only sets leaf_ and collects text_. At a closing tag the
// finished value goes through attach into the container on top, and closing plist moves its value
// to root_. Callbacks return nothing, so a failure is kept in error_ and run turns it into the
// result. State is not reset, so one reader serves one run.
class XmlReader {
 public:
  explicit XmlReader(const ReadLimits& limits) : limits_(limits) {}

  Result<Value, PlistError> run(std::span<const uint8_t> bytes) {
    if (bytes.size() > limits_.max_input_bytes)
      return limited(fmt::format("input of {} bytes is over the limit of {} bytes", bytes.size(), limits_.max_input_bytes));
    // A null encoding leaves the choice to the document itself. The unique_ptr frees the parser on
    // every return; p_ only borrows it and must not be used after run.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) return limited("out of memory");
    p_ = parser.get();
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(p_, &XmlReader::on_text);
    XML_SetEntityDeclHandler(p_, &XmlReader::on_entity_decl);
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);

    constexpr size_t kChunk = 1 << 20;
    size_t at = 0;
    // Fed in pieces because XML_Parse takes its length as an int. Empty input still passes through
    // the loop once with last set, so expat reports the missing root element.
    do {
      const size_t n = std::min(kChunk, bytes.size() - at);
      const bool last = at + n == bytes.size();
      if (XML_Parse(p_, reinterpret_cast<const char*>(bytes.data() + at), static_cast<int>(n), last) != XML_STATUS_OK) {
        // After stop, expat itself reports only an abort, so the recorded error with the real
        // reason goes first.
        if (error_) return unexpected(std::move(*error_));
        return malformed(fmt::format("line {}: {}", XML_GetCurrentLineNumber(p_), XML_ErrorString(XML_GetErrorCode(p_))));
      }
      at += n;
    } while (at < bytes.size());
    if (error_) return unexpected(std::move(*error_));
    if (!root_) return malformed("the document holds no value");
    return std::move(*root_);
  }

 private:
  enum class Leaf { None, Key, String, Integer, Real, Date, Data, True, False };
  enum class Frame { Plist, Dict, Array };
  struct Container {
    Frame kind;
    Value value;
    // Set between a key and its value. It is optional because an empty key is accepted and differs
    // from having none.
    std::optional<std::string> pending_key;
    // Keys seen so far, hashed so that the duplicate check does not scan the dictionary for each
    // key.
    std::unordered_set<std::string> keys;
    bool has_value = false;  // for <plist>
  };

  static Unexpected<PlistError> malformed(std::string text) {
    return unexpected(PlistError{PlistError::Kind::Malformed, "XML property list: " + std::move(text)});
  }
  static Unexpected<PlistError> limited(std::string text) {
    return unexpected(PlistError{PlistError::Kind::Limit, "XML property list: " + std::move(text)});
  }

  // Keeps the first error only. XML_FALSE makes the stop final, yet expat may still deliver a few
  // callbacks after it, which is why start, chars and end ask stopped() first.
  void stop(PlistError::Kind kind, std::string text) {
    if (!error_) error_ = PlistError{kind, fmt::format("XML property list: line {}: {}", XML_GetCurrentLineNumber(p_), text)};
    XML_StopParser(p_, XML_FALSE);
  }
  bool stopped() const { return error_.has_value(); }

  static void on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
    static_cast<XmlReader*>(ud)->stop(PlistError::Kind::Malformed, "entity declarations are not allowed");
  }

  static void on_start(void* ud, const XML_Char* name, const XML_Char**) { static_cast<XmlReader*>(ud)->start(name); }
  static void on_end(void* ud, const XML_Char* name) { static_cast<XmlReader*>(ud)->end(name); }
  static void on_text(void* ud, const XML_Char* s, int len) {
    static_cast<XmlReader*>(ud)->chars(std::string_view(s, static_cast<size_t>(len)));
  }

  // Decides whether an element may stand at this point: inside a dictionary keys and values must
  // alternate, elsewhere a key is refused.
  void start(std::string_view name) {
    if (stopped()) return;
    if (leaf_ != Leaf::None) return stop(PlistError::Kind::Malformed, fmt::format("element <{}> inside <{}>", name, leaf_name_));
    if (stack_.empty()) {
      if (seen_root_) return stop(PlistError::Kind::Malformed, "content after </plist>");
      if (name != "plist") return stop(PlistError::Kind::Malformed, fmt::format("the root element is <{}>, not <plist>", name));
      seen_root_ = true;
      stack_.push_back(Container{Frame::Plist, Value(), std::nullopt, {}, false});
      return;
    }
    // The push_back calls below can move the stack's storage, so top must not be used after them.
    Container& top = stack_.back();
    if (top.kind == Frame::Plist && top.has_value)
      return stop(PlistError::Kind::Malformed, "<plist> holds more than one value");
    if (top.kind == Frame::Dict) {
      if (name == "key" && top.pending_key)
        return stop(PlistError::Kind::Malformed, fmt::format("key `{}` has no value", shorten(*top.pending_key)));
      if (name != "key" && !top.pending_key)
        return stop(PlistError::Kind::Malformed, fmt::format("<{}> in a dictionary without a key", name));
    } else if (name == "key") {
      return stop(PlistError::Kind::Malformed, "<key> outside a dictionary");
    }
    if (name == "dict" || name == "array") {
      // stack_ also counts the plist frame, so its size equals the level the new container would
      // have. With max_depth 1, a top-level dict sees size 1 and passes; one inside it sees size 2
      // and fails.
      if (stack_.size() > limits_.max_depth)
        return stop(PlistError::Kind::Limit, fmt::format("containers nested deeper than {} levels", limits_.max_depth));
      if (name == "dict")
        stack_.push_back(Container{Frame::Dict, Value(Dictionary()), std::nullopt, {}, false});
      else
        stack_.push_back(Container{Frame::Array, Value(Array()), std::nullopt, {}, false});
      return;
    }
    static constexpr std::pair<std::string_view, Leaf> kLeaves[] = {
        {"key", Leaf::Key},   {"string", Leaf::String}, {"integer", Leaf::Integer}, {"real", Leaf::Real},
        {"date", Leaf::Date}, {"data", Leaf::Data},     {"true", Leaf::True},       {"false", Leaf::False}};
    for (const auto& [n, l] : kLeaves) {
      if (n == name) {
        leaf_ = l;
        // Taken from the static table, because name points into expat's memory and leaf_name_ is
        // read after this call.
        leaf_name_ = n;
        text_.clear();
        return;
      }
    }
    stop(PlistError::Kind::Malformed, fmt::format("unknown element <{}>", shorten(name)));
  }

  void chars(std::string_view s) {
    if (stopped()) return;
    if (leaf_ != Leaf::None) {
      // expat may split one text over several calls, at line ends for example, so it is collected
      // until the closing tag.
      text_.append(s);
      return;
    }
    if (!trim_xml_space(s).empty())
      stop(PlistError::Kind::Malformed, fmt::format("text `{}` outside a value", shorten(trim_xml_space(s))));
  }

  void end(std::string_view) {
    if (stopped()) return;
    if (leaf_ != Leaf::None) {
      const Leaf l = leaf_;
      leaf_ = Leaf::None;
      finish_leaf(l);
      return;
    }
    // Popped before attach runs, so that the top of the stack is then the parent.
    Container c = std::move(stack_.back());
    stack_.pop_back();
    if (c.kind == Frame::Plist) {
      if (!c.has_value) return stop(PlistError::Kind::Malformed, "<plist> holds no value");
      root_ = std::move(c.value);
      return;
    }
    if (c.kind == Frame::Dict && c.pending_key)
      return stop(PlistError::Kind::Malformed, fmt::format("key `{}` has no value", shorten(*c.pending_key)));
    attach(std::move(c.value));
  }

  void finish_leaf(Leaf l) {
    switch (l) {
      case Leaf::Key: {
        Container& top = stack_.back();
        // Refusing duplicates here lets attach use Dictionary::append, which does not look for the
        // key.
        if (!top.keys.insert(text_).second)
          return stop(PlistError::Kind::Malformed, fmt::format("duplicate key `{}` in a dictionary", shorten(text_)));
        top.pending_key = std::move(text_);
        text_.clear();
        return;
      }
      // Strings keep their white space exactly; numbers and dates are trimmed by their parsers.
      case Leaf::String: attach(Value(std::move(text_))); text_.clear(); return;
      case Leaf::Integer: {
        auto r = parse_integer(text_);
        if (!r) return stop(PlistError::Kind::Malformed, r.error());
        return attach(Value(*r));
      }
      case Leaf::Real: {
        auto r = parse_real(text_);
        if (!r) return stop(PlistError::Kind::Malformed, r.error());
        return attach(Value(Real{*r}));
      }
      case Leaf::Date: {
        auto r = parse_date(text_);
        if (!r) return stop(PlistError::Kind::Malformed, r.error());
        return attach(Value(*r));
      }
      case Leaf::Data: {
        // Data is often wrapped and indented, so white space is removed before decoding.
        std::string compact;
        compact.reserve(text_.size());
        for (char c : text_)
          if (!is_xml_space(c)) compact += c;
        auto r = base64_decode(compact);
        if (!r) return stop(PlistError::Kind::Malformed, "<data> does not hold valid base64");
        return attach(Value(Data{std::move(*r)}));
      }
      case Leaf::True:
      case Leaf::False:
        if (!trim_xml_space(text_).empty())
          return stop(PlistError::Kind::Malformed, fmt::format("<{}> holds text", leaf_name_));
        return attach(Value(l == Leaf::True));
      case Leaf::None: return;
    }
  }

  // stack_ is never empty here: start accepts a leaf or container only inside an open frame, and
  // end pops a container but not its parent. For a dictionary, start has already made sure that
  // pending_key is set.
  void attach(Value v) {
    Container& top = stack_.back();
    switch (top.kind) {
      case Frame::Plist:
        top.value = std::move(v);
        top.has_value = true;
        return;
      case Frame::Array: top.value.as_array()->push_back(std::move(v)); return;
      case Frame::Dict:
        top.value.as_dictionary()->append(std::move(*top.pending_key), std::move(v));
        // Clearing the key makes start demand a new one before the next value.
        top.pending_key.reset();
        return;
    }
  }

  // Held by reference, so the limits must outlive the reader.
  const ReadLimits& limits_;
  XML_Parser p_ = nullptr;
  std::vector<Container> stack_;
  Leaf leaf_ = Leaf::None;
  std::string_view leaf_name_;
  std::string text_;
  bool seen_root_ = false;
  // Filled only when the plist element closes with a value in it.
  std::optional<Value> root_;
  std::optional<PlistError> error_;
};

}  // namespace

Result<Value, PlistError> read_xml(std::span<const uint8_t> bytes, const ReadLimits& limits) {
  return XmlReader(limits).run(bytes);
}

}  // namespace zeva::plist
