/*
 * Reads just enough of a binary property list to find one string in its top dictionary.
 * dono_do_plist calls abrir first, because the other methods rely on the sizes and table position
 * it loads from the trailer. It then has dicionario locate the key and value references, and
 * resolves each reference with texto, which goes through the offset table.
 */
#include "celular/whatsapp_dono.hpp"

#include <cstring>
#include <vector>

#include "celular/linhas.hpp"
#include "core/text.hpp"

namespace zeva::celular {
namespace {

// Holds a view of the bytes, not a copy: the caller's buffer must outlive the reader.
class LeitorBplist {
 public:
  explicit LeitorBplist(std::span<const uint8_t> d) : d_(d) {}

  bool abrir() {
    // 40 bytes are the 8 of the header plus the 32 of the trailer.
    if (d_.size() < 40 || std::memcmp(d_.data(), "bplist00", 8) != 0) return false;
    const size_t t = d_.size() - 32;
    tam_offset_ = d_[t + 6];
    tam_ref_ = d_[t + 7];
    objetos_ = be(t + 8, 8);
    topo_ = be(t + 16, 8);
    tabela_ = be(t + 24, 8);
    // A size of 0 would divide by zero in offset and dicionario, and more than 8 bytes would not
    // fit the 64 bits that be() fills.
    if (tam_offset_ < 1 || tam_offset_ > 8 || tam_ref_ < 1 || tam_ref_ > 8) return false;
    if (topo_ >= objetos_ || tabela_ >= d_.size()) return false;
    return true;
  }

  uint64_t topo() const { return topo_; }

  // The offset of object `ref`, checked to lie inside the file.
  std::optional<size_t> offset(uint64_t ref) const {
    if (ref >= objetos_) return std::nullopt;
    const uint64_t resta = d_.size() - tabela_;
    // The division comes first so that the product cannot overflow. With 10 bytes left and 2-byte
    // entries, ref 4 ends at byte 10 and passes; ref 5 would end at 12 and is refused.
    if (ref > resta / tam_offset_ || ref * tam_offset_ + tam_offset_ > resta) return std::nullopt;
    const uint64_t off = be(static_cast<size_t>(tabela_ + ref * tam_offset_), tam_offset_);
    // At least one byte remains at the offset, so callers read the marker there without a check of
    // their own.
    if (off >= d_.size()) return std::nullopt;
    return static_cast<size_t>(off);
  }

  // Marker at `pos`: its low nibble as a count, or the integer object that follows for 15.
  // `pos` moves to the object's content.
  std::optional<uint64_t> contagem(size_t& pos) const {
    const uint8_t marca = d_[pos++];
    if ((marca & 0x0F) != 0x0F) return marca & 0x0F;
    if (pos >= d_.size()) return std::nullopt;
    const uint8_t m = d_[pos++];
    if ((m & 0xF0) != 0x10) return std::nullopt;
    // The low nibble is a power of two: after a marker 0x5F, the bytes 0x11 0x01 0x00 mean a
    // 2-byte count of 256.
    const size_t n = size_t{1} << (m & 0x0F);
    if (n > 8 || n > d_.size() - pos) return std::nullopt;
    const uint64_t v = be(pos, n);
    pos += n;
    return v;
  }

  // A string object: ASCII (0x5) or UTF-16 big-endian (0x6, converted strictly).
  std::optional<std::string> texto(uint64_t ref) const {
    const auto off = offset(ref);
    if (!off) return std::nullopt;
    size_t pos = *off;
    const uint8_t tipo = d_[pos] >> 4;
    if (tipo != 0x5 && tipo != 0x6) return std::nullopt;
    const auto n = contagem(pos);
    if (!n) return std::nullopt;
    const uint64_t resta = d_.size() - pos;
    if (tipo == 0x5) {
      if (*n > resta) return std::nullopt;
      std::string s(reinterpret_cast<const char*>(d_.data() + pos), static_cast<size_t>(*n));
      if (!is_utf8(s)) return std::nullopt;
      return s;
    }
    // The count is in 2-byte units; halving the rest avoids overflow in doubling the count.
    if (*n > resta / 2) return std::nullopt;
    return utf16_be_para_utf8(d_.subspan(pos, static_cast<size_t>(*n) * 2));
  }

  // The references of a dictionary's keys and values, or nothing when `ref` is no dictionary.
  bool dicionario(uint64_t ref, size_t& chaves, uint64_t& n) const {
    const auto off = offset(ref);
    if (!off) return false;
    size_t pos = *off;
    if ((d_[pos] >> 4) != 0xD) return false;
    const auto c = contagem(pos);
    if (!c) return false;
    const uint64_t resta = d_.size() - pos;
    // Keys and values each need count * tam_ref_ bytes: 3 entries with 2-byte references need 12.
    if (*c > resta / tam_ref_ / 2) return false;
    chaves = pos;
    n = *c;
    return true;
  }

  // Unchecked: `pos` must lie in the range that dicionario accepted.
  uint64_t ref_em(size_t pos) const { return be(pos, tam_ref_); }
  size_t tam_ref() const { return tam_ref_; }

 private:
  uint64_t be(size_t pos, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | d_[pos + i];
    return v;
  }

  std::span<const uint8_t> d_;
  size_t tam_offset_ = 0, tam_ref_ = 0;
  uint64_t objetos_ = 0, topo_ = 0, tabela_ = 0;
};

}  // namespace

std::optional<std::string> dono_do_plist(std::span<const uint8_t> arquivo) {
  LeitorBplist p(arquivo);
  if (!p.abrir()) return std::nullopt;
  size_t chaves = 0;
  uint64_t n = 0;
  if (!p.dicionario(p.topo(), chaves, n)) return std::nullopt;
  // All key references come before all value references. With keys at 10, 3 entries and 2-byte
  // references, the values start at 16, and entry 1 has its key at 12 and its value at 18.
  const size_t valores = chaves + static_cast<size_t>(n) * p.tam_ref();
  for (uint64_t i = 0; i < n; ++i) {
    const auto chave = p.texto(p.ref_em(chaves + static_cast<size_t>(i) * p.tam_ref()));
    if (!chave || *chave != "OwnJabberID") continue;
    auto valor = p.texto(p.ref_em(valores + static_cast<size_t>(i) * p.tam_ref()));
    // The length test keeps the subtraction below from wrapping. Unlike an unreadable key, which
    // is skipped, an unusable owner value ends the search.
    if (!valor || valor->size() < kDominioDeConta.size() + 1) return std::nullopt;
    const std::string_view fim = std::string_view(*valor).substr(valor->size() - kDominioDeConta.size() - 1);
    if (fim[0] != '@' || fim.substr(1) != kDominioDeConta) return std::nullopt;
    return valor;
  }
  return std::nullopt;
}

}  // namespace zeva::celular

