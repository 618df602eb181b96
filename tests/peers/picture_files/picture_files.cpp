/*
 * Produces small image files as byte strings, many of which declare dimensions unrelated to the
 * pixels they carry, so decoders can be tested against large claims at little cost. Some functions
 * have gdk-pixbuf encode a tiny real picture and then overwrite the size fields at fixed offsets;
 * others write the format byte by byte. The results are returned in memory and no file is written.
 */
#include "picture_files/picture_files.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace zeva::test {
namespace {

// Overwrites four bytes in place, so the string must already reach at + 4.
void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// The length field counts only the data, while the CRC covers type and data. The type must have
// exactly four characters.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string c(4, '\0');
  put_be32(c, 0, uint32_t(data.size()));
  c += type + data;
  std::string crc(4, '\0');
  put_be32(crc, 0, uint32_t(::crc32(::crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                                    reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
  return c + crc;
}

}  // namespace

// Throws if gdk-pixbuf cannot write the format. The message is copied before the GError that owns
// it is freed.
std::string encoded_image(int width, int height, const char* type, bool alpha) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(pb, 0x336699ff);
  gchar* buf = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pb, &buf, &size, type, &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string why = err ? err->message : "?";
    if (err) g_error_free(err);
    throw std::runtime_error(std::string("encoding ") + type + ": " + why);
  }
  std::string out(buf, size);
  g_free(buf);
  return out;
}

// Only one row of pixels is present and there is no IEND chunk, whatever height is declared. The
// memory used here grows with width alone: a width of 1000 gives a row of 4001 bytes, one for the
// filter type and four per pixel.
std::string png_declaring(uint32_t width, uint32_t height) {
  std::string ihdr(13, '\0');
  put_be32(ihdr, 0, width);
  put_be32(ihdr, 4, height);
  ihdr[8] = 8;
  ihdr[9] = 6;
  std::string row(1 + size_t(width) * 4, '\0');
  uLongf n = ::compressBound(uLong(row.size()));
  std::string z(n, '\0');
  ::compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(row.data()), uLong(row.size()));
  z.resize(n);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z);
}

std::string jpeg_declaring(uint16_t width, uint16_t height) {
  std::string j = encoded_image(8, 8, "jpeg");
  size_t sof = j.find("\xff\xc0");
  if (sof == std::string::npos) throw std::runtime_error("no SOF0 in the JPEG");
  // After the marker come two bytes of length and one of precision, so the height is at offset 5
  // and the width at 7, both big-endian.
  j[sof + 5] = char(height >> 8), j[sof + 6] = char(height & 0xff);
  j[sof + 7] = char(width >> 8), j[sof + 8] = char(width & 0xff);
  return j;
}

std::string bmp_declaring(int32_t width, int32_t height) {
  std::string b = encoded_image(8, 8, "bmp");
  // The file header takes 14 bytes and the info header's own size 4 more, which puts the width at
  // 18.
  std::memcpy(&b[18], &width, 4);  // BITMAPINFOHEADER, little-endian like this machine
  std::memcpy(&b[22], &height, 4);
  return b;
}

std::string gif_declaring(uint16_t width, uint16_t height) {
  std::string g = "GIF89a";
  auto le16 = [&](uint16_t v) { g += char(v & 0xff), g += char(v >> 8); };
  le16(width), le16(height);
  g += std::string("\x00\x00\x00", 3);                 // no global colour table
  g += ',', le16(0), le16(0), le16(width), le16(height), g += '\0';
  g += std::string("\x02\x02\x44\x01\x00;", 6);        // one LZW block, then the end
  return g;
}

std::string webp_declaring(uint16_t width, uint16_t height) {
  std::string w = encoded_image(8, 8, "webp", false);
  if (w.compare(12, 4, "VP8 ") != 0 || w.compare(23, 3, "\x9d\x01\x2a") != 0)
    throw std::runtime_error("not a simple lossy WebP");
  // Each dimension has 14 bits; the mask clears the two scaling bits above them, so values over
  // 16383 lose their top bits.
  w[26] = char(width & 0xff), w[27] = char(width >> 8 & 0x3f);
  w[28] = char(height & 0xff), w[29] = char(height >> 8 & 0x3f);
  return w;
}

std::string ico_declaring(int32_t width, int32_t height) {
  std::string i = encoded_image(16, 16, "ico");
  uint32_t off = 0;
  std::memcpy(&off, &i[18], 4);  // the first entry's data offset
  // An icon's bitmap header states both sets of rows together, so a height of 300 is stored as
  // 600.
  int32_t doubled = height * 2;  // the colour rows and the mask rows
  std::memcpy(&i[off + 4], &width, 4);
  std::memcpy(&i[off + 8], &doubled, 4);
  i[6] = 0, i[7] = 0;  // the directory's byte sizes: 256
  return i;
}

namespace {

void put_le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i) & 0xff);
}
void put_be16(std::string& s, uint32_t v) { s += char(v >> 8 & 0xff), s += char(v & 0xff); }

// Entropy-coded bits of a JPEG scan: most significant first, a 0xff byte followed by a stuffed zero,
// the last byte padded with ones.
struct JpegBits {
  std::string out;
  uint32_t acc = 0;
  int n = 0;
  void put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc = acc << 1 | (bits >> i & 1);
      if (++n == 8) flush_byte();
    }
  }
  void flush_byte() {
    // The accumulator restarts at zero after each byte, so it holds exactly the eight bits to
    // write.
    out += char(acc);
    if ((acc & 0xff) == 0xff) out += '\0';
    acc = 0, n = 0;
  }
  // Padding stops when flush_byte resets n, and adds nothing if the last byte was already full.
  // The buffer is moved out, so call this once.
  std::string finish() {
    while (n != 0) put(1, 1);
    return std::move(out);
  }
};

}  // namespace

std::string webp_lossless_declaring(uint32_t width, uint32_t height) {
  std::string w = "RIFF";
  // The 28 bytes are "WEBP" (4), the chunk header (8) and the payload (16), which is the signature
  // byte, four bytes of sizes and eleven zeros.
  put_le(w, 28, 4);
  w += "WEBPVP8L";
  put_le(w, 16, 4);
  w += '\x2f';
  // Both sizes are stored less one in 14 bits each: 100 by 50 packs as 99 | 49 << 14. The valid
  // range is 1 to 16384.
  put_le(w, (width - 1) | (height - 1) << 14, 4);
  w += std::string(11, '\0');
  return w;
}

std::string bmp_rle8_ending_at_once(int32_t width, int32_t height) {
  std::string b = "BM";
  put_le(b, 14 + 40 + 8 + 2, 4);
  put_le(b, 0, 4);
  put_le(b, 14 + 40 + 8, 4);  // where the pixels start
  put_le(b, 40, 4);
  put_le(b, uint32_t(width), 4);
  put_le(b, uint32_t(height), 4);
  put_le(b, 1, 2);  // planes
  put_le(b, 8, 2);  // bits per pixel
  put_le(b, 1, 4);  // RLE8
  put_le(b, 2, 4);  // bytes of pixels
  put_le(b, 0, 4), put_le(b, 0, 4);
  put_le(b, 2, 4), put_le(b, 0, 4);  // two colours
  put_le(b, 0x00336699, 4), put_le(b, 0, 4);
  return b + std::string("\0\1", 2);  // the end of the bitmap
}

std::string progressive_jpeg(uint16_t width, uint16_t height, int scans) {
  std::string j = "\xff\xd8";
  j += "\xff\xdb";  // one quantisation table of ones
  put_be16(j, 67);
  j += '\0' + std::string(64, '\1');
  j += "\xff\xc2";  // progressive frame, one grey component
  put_be16(j, 11);
  j += '\x08';
  put_be16(j, height), put_be16(j, width);
  j += std::string("\x01\x01\x11\x00", 4);
  // DC table: the one code 0 for a difference of zero. AC table: the one code 0 for EOB14, a run of
  // 2^14 + (14 bits) blocks without coefficients.
  for (const char* table : {"\x00", "\x10"}) {
    j += "\xff\xc4";
    put_be16(j, 20);
    j += std::string(table, 1) + '\x01' + std::string(15, '\0') + (table[0] ? '\xe0' : '\0');
  }
  // Partial blocks count as whole ones: 100 by 50 pixels make 13 * 7 = 91 blocks.
  const uint64_t blocks = uint64_t((width + 7) / 8) * ((height + 7) / 8);
  auto scan = [&](uint8_t first, uint8_t last, const std::string& data) {
    j += "\xff\xda";
    put_be16(j, 8);
    j += std::string("\x01\x01\x00", 3) + char(first) + char(last) + '\0';
    j += data;
  };
  JpegBits dc;
  for (uint64_t b = 0; b < blocks; ++b) dc.put(0, 1);
  scan(0, 0, dc.finish());
  JpegBits ac;
  // One code covers up to 32767 blocks: a 0 bit for the symbol, then fourteen ones, giving 16384 +
  // 16383. This keeps each scan tiny, while a decoder still has to visit every block for it.
  for (uint64_t b = 0; b < blocks; b += 32767) ac.put(0x3fff, 15);
  const std::string ac_data = ac.finish();
  // The same data serves each scan, so the file grows by a few bytes per scan while the decoding
  // work grows by a full pass.
  for (int s = 0; s < scans; ++s) scan(1, 63, ac_data);
  return j + "\xff\xd9";
}

std::string icon_of(const std::vector<IconEntry>& entries) {
  std::string i(4, '\0');
  i[2] = 1;
  put_le(i, uint32_t(entries.size()), 2);
  // Image data starts after the 6-byte header and all 16-byte entries. Two entries of 100 and 50
  // bytes get offsets 38 and 138.
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const auto& e : entries) {
    // Sizes are cut to one byte, so 256 is written as 0, which is how the format expresses it.
    i += char(e.width & 0xff), i += char(e.height & 0xff);
    i += std::string(2, '\0');
    put_le(i, 1, 2), put_le(i, 32, 2);
    put_le(i, uint32_t(e.data.size()), 4), put_le(i, offset, 4);
    offset += uint32_t(e.data.size());
  }
  for (const auto& e : entries) i += e.data;
  return i;
}

// Cuts the first image out of a complete icon, using the size and offset in its directory entry,
// to be used as data for icon_of.
std::string icon_bitmap(int width, int height) {
  std::string i = encoded_image(width, height, "ico");
  uint32_t size = 0, off = 0;
  std::memcpy(&size, &i[14], 4);
  std::memcpy(&off, &i[18], 4);
  return i.substr(off, size);
}

std::string small_gif() {
  // The explicit length is needed because the bytes contain zeros.
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x33\x66\x99\x00\x00\x00"
                     ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35);
}

std::string quicktime_wrapping(const std::string& picture) {
  auto atom = [](const std::string& type, const std::string& data) {
    std::string a(4, '\0');
    // An atom's size includes its own eight bytes of size and type.
    put_be32(a, 0, uint32_t(8 + data.size()));
    return a + type + data;
  };
  std::string idsc(78, '\0');
  put_be32(idsc, 0, 86);
  idsc.replace(4, 4, "png ");
  return atom("idsc", idsc) + atom("idat", picture);
}

// A short text that is costly to draw: the filter's large radii apply to 16 million pixels.
std::string heavy_svg() {
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000"><filter id="f">)svg"
         R"svg(<feGaussianBlur stdDeviation="999"/><feMorphology radius="999"/></filter>)svg"
         R"svg(<rect width="4000" height="4000" filter="url(#f)"/></svg>)svg";
}

}  // namespace zeva::test
