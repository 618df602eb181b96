/*
 * Turns a property list value into an XML 1.0 plist held in one string. write_xml makes a fresh
 * writer for the call; run puts down the header, lets value walk the tree recursively, and closes
 * the root. Each step appends to the shared out_, so the order of calls is the order of the
 * output. Strings and dictionary keys go through text, which escapes or refuses them. The first
 * error travels back up through the recursion, and the partial output is dropped with the writer.
 */
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"
#include "plist/plist.hpp"

namespace zeva::plist {
namespace {

Unexpected<PlistError> unwritable(std::string text) {
  return unexpected(PlistError{PlistError::Kind::Unwritable, std::move(text)});
}

class XmlWriter {
 public:
  Result<std::string, PlistError> run(const Value& v) {
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    TRY_VOID(value(v, 0));
    out_ += "</plist>\n";
    // A member is not moved implicitly on return, so the explicit move spares a copy of the whole
    // document.
    return std::move(out_);
  }

 private:
  void indent(int n) { out_.append(static_cast<size_t>(n), '\t'); }

  // Texts must be UTF-8 and hold only characters XML 1.0 can carry. A carriage return is written as
  // a character reference, because parsers turn a literal one into a line feed.
  Result<void, PlistError> text(std::string_view s) {
    // Checked before the byte loop, which relies on it: 0xEF can then only be the first byte of a
    // three-byte character.
    if (!is_utf8(s)) return unexpected(PlistError{PlistError::Kind::InvalidUtf8, "a string is not valid UTF-8"});
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '\r': out_ += "&#13;"; break;
        // Bytes from 0x80 up land here and are copied one by one, which leaves multi-byte
        // characters unchanged.
        default:
          if (c < 0x20 && c != '\t' && c != '\n')
            return unwritable(fmt::format("strings cannot hold the control character 0x{:02x} in XML", c));
          // U+FFFE and U+FFFF are not XML characters either (EF BF BE / EF BF BF).
          if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
              (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
            return unwritable("strings cannot hold U+FFFE or U+FFFF in XML");
          out_ += static_cast<char>(c);
      }
    }
    return {};
  }

  Result<void, PlistError> value(const Value& v, int depth) {
    indent(depth);
    switch (v.type()) {
      case Type::Boolean: out_ += *v.as_bool() ? "<true/>\n" : "<false/>\n"; break;
      case Type::Integer: out_ += fmt::format("<integer>{}</integer>\n", v.as_integer()->to_string()); break;
      case Type::Real: {
        const double d = v.as_real()->value;
        std::string t = fmt::format("{}", d);
        // A whole number may print without a point, so 3 becomes 3.0; 1e+20 already has its e, and
        // inf or nan must not get the suffix.
        if (std::isfinite(d) && t.find_first_of(".e") == std::string::npos) t += ".0";
        out_ += fmt::format("<real>{}</real>\n", t);
        break;
      }
      case Type::Date: {
        auto c = to_civil(*v.as_date());
        if (!c) return unwritable("a date lies outside the years 1 to 9999");
        out_ += fmt::format("<date>{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z</date>\n", c->year, c->month, c->day, c->hour,
                            c->minute, c->second);
        break;
      }
      case Type::Data: {
        const std::string b64 = base64_encode(v.as_data()->bytes);
        if (b64.empty()) {
          out_ += "<data>\n";
        } else {
          out_ += "<data>\n";
          // A line holds 76 characters, or 57 bytes of data: 60 bytes encode to 80 characters and
          // give lines of 76 and 4, since append stops at the end of the string.
          for (size_t i = 0; i < b64.size(); i += 76) {
            indent(depth);
            out_.append(b64, i, 76);
            out_ += '\n';
          }
        }
        indent(depth);
        out_ += "</data>\n";
        break;
      }
      case Type::String:
        out_ += "<string>";
        TRY_VOID(text(*v.as_string()));
        out_ += "</string>\n";
        break;
      // XML plists have no element for a UID, so it is written as a dictionary with the single key
      // CF$UID.
      case Type::Uid:
        out_ += "<dict>\n";
        indent(depth + 1);
        out_ += fmt::format("<key>CF$UID</key>\n");
        indent(depth + 1);
        out_ += fmt::format("<integer>{}</integer>\n", v.as_uid()->value);
        indent(depth);
        out_ += "</dict>\n";
        break;
      case Type::Array: {
        const auto& a = *v.as_array();
        if (a.empty()) {
          out_ += "<array/>\n";
          break;
        }
        out_ += "<array>\n";
        for (const auto& x : a) TRY_VOID(value(x, depth + 1));
        indent(depth);
        out_ += "</array>\n";
        break;
      }
      case Type::Dictionary: {
        const auto& d = *v.as_dictionary();
        if (d.empty()) {
          out_ += "<dict/>\n";
          break;
        }
        out_ += "<dict>\n";
        for (const auto& e : d) {
          indent(depth + 1);
          out_ += "<key>";
          TRY_VOID(text(e.key));
          out_ += "</key>\n";
          // value indents its own first line, so passing the key's depth lines the two up.
          TRY_VOID(value(e.value, depth + 1));
        }
        indent(depth);
        out_ += "</dict>\n";
        break;
      }
    }
    return {};
  }

  std::string out_;
};

}  // namespace

Result<std::string, PlistError> write_xml(const Value& v) { return XmlWriter().run(v); }

}  // namespace zeva::plist
