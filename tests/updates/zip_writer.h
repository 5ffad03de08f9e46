#pragma once
// Writes ZIP archives byte by byte for the package tests, so that a test can
// say exactly what a hostile package holds: any name, a symbolic-link type in
// the external attributes, an announced size other than the real one.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace arvendo::testing {

struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = false;
  // The uncompressed size written in the headers (default: the real one).
  std::optional<uint64_t> announced_size;
  // Unix mode in the upper 16 bits (0100644 file, 040755 folder, 0120777 link).
  uint32_t unix_mode = 0100644;
  // General purpose flag bit 11: the name is UTF-8. Without it readers take
  // the name as code page 437.
  bool utf8_flag = true;
};

inline ZipItem zip_file(std::string name, std::string data) { return ZipItem{std::move(name), std::move(data)}; }
inline ZipItem zip_folder(std::string name) {
  ZipItem item{std::move(name), ""};
  item.unix_mode = 040755;
  return item;
}

class ZipWriter {
 public:
  void add(const ZipItem& item) { items_.push_back(item); }
  std::string bytes() const {
    std::string out, central;
    for (const auto& item : items_) {
      std::string stored = item.deflate ? raw_deflate(item.data) : item.data;
      uint32_t crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
      uint64_t size = item.announced_size.value_or(item.data.size());
      if (size > 0xFFFFFFFEull) throw std::invalid_argument("no zip64 here");
      const uint32_t offset = static_cast<uint32_t>(out.size());
      const uint16_t method = item.deflate ? 8 : 0;
      const uint16_t flags = item.utf8_flag ? 0x0800 : 0;
      // Local header.
      u32(out, 0x04034b50); u16(out, 20); u16(out, flags); u16(out, method); u16(out, 0); u16(out, 0x21);
      u32(out, crc); u32(out, static_cast<uint32_t>(stored.size())); u32(out, static_cast<uint32_t>(size));
      u16(out, static_cast<uint16_t>(item.name.size())); u16(out, 0);
      out += item.name;
      out += stored;
      // Central directory record: made by Unix (3), mode in the upper bits.
      u32(central, 0x02014b50); u16(central, 0x0314); u16(central, 20); u16(central, flags); u16(central, method);
      u16(central, 0); u16(central, 0x21); u32(central, crc); u32(central, static_cast<uint32_t>(stored.size()));
      u32(central, static_cast<uint32_t>(size)); u16(central, static_cast<uint16_t>(item.name.size()));
      u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
      u32(central, item.unix_mode << 16); u32(central, offset);
      central += item.name;
    }
    const uint32_t directory_offset = static_cast<uint32_t>(out.size());
    out += central;
    if (items_.size() > 0xFFFF) throw std::invalid_argument("no zip64 here");
    const uint16_t count = static_cast<uint16_t>(items_.size());
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, count); u16(out, count);
    u32(out, static_cast<uint32_t>(central.size())); u32(out, directory_offset); u16(out, 0);
    return out;
  }

 private:
  static void u16(std::string& s, uint16_t v) { s.push_back(char(v & 0xFF)); s.push_back(char(v >> 8)); }
  static void u32(std::string& s, uint32_t v) { u16(s, uint16_t(v & 0xFFFF)); u16(s, uint16_t(v >> 16)); }
  static void u64(std::string& s, uint64_t v) { u32(s, uint32_t(v & 0xFFFFFFFF)); u32(s, uint32_t(v >> 32)); }
  static std::string raw_deflate(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  std::vector<ZipItem> items_;
};

}  // namespace arvendo::testing
