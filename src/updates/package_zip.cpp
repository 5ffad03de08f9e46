/*
 * Reads release ZIP archives in two independent ways. stored_entry_names parses the end record and
 * central directory by hand from a std::ifstream to return raw stored names. ZipPackage opens the
 * archive through libzip over a StreamSource callback that serves the file's bytes from a
 * std::ifstream; libzip owns that source once created and deletes it through the FREE command, and
 * the destructor discards the archive. entry reports libzip's view of one entry, and read streams
 * its decompressed bytes while holding them to the announced size.
 */
#include "updates/package_zip.h"

#include <zip.h>

#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// Wraps a detail into the damaged-package message that every PackageReadError in this file
// carries.
std::string damaged(std::string_view detail) {
  return "Pacote de atualizacao ilegivel ou danificado (" + std::string(detail) + ").";
}

// A libzip source over a std::ifstream: fs::path opens wide names on Windows,
// which libzip's own file sources would read through the ANSI code page.
struct StreamSource {
  fs::path path;
  std::ifstream in;
  uint64_t size = 0;
  zip_error_t error{};

  // libzip drives the source through this one function; user is the StreamSource passed at
  // creation.
  static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<StreamSource*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // Opening rewinds to byte 0 and clears earlier end-of-file flags, so a reopened source
        // starts from the beginning.
        self->in.clear();
        self->in.seekg(0);
        return self->in ? 0 : fail(self, ZIP_ER_READ);
      case ZIP_SOURCE_READ: {
        // A short read at the end sets eof and fail; gcount still gives the bytes read, and
        // clearing the flags keeps later seeks and tells working. Returning 0 tells libzip the end
        // was reached.
        self->in.read(static_cast<char*>(data), static_cast<std::streamsize>(length));
        if (self->in.bad()) return fail(self, ZIP_ER_READ);
        zip_int64_t got = self->in.gcount();
        self->in.clear();
        return got;
      }
      case ZIP_SOURCE_CLOSE:
        // The stream stays open so a later OPEN can reuse it.
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // Describes the raw file as a stored, unencrypted blob of self->size bytes, not any entry
        // inside it.
        st->size = self->size;
        st->comp_size = self->size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        // libzip owns the source after zip_source_function_create, so it is freed here and not by
        // the caller.
        delete self;
        return 0;
      case ZIP_SOURCE_SEEK: {
        // The helper turns the request into an absolute offset from the current position and total
        // size, setting self->error and returning negative when it falls outside.
        zip_int64_t offset = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(self->in.tellg()), self->size,
                                                            data, length, &self->error);
        if (offset < 0) return -1;
        self->in.clear();
        self->in.seekg(offset);
        return self->in ? 0 : fail(self, ZIP_ER_SEEK);
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->in.tellg());
      case ZIP_SOURCE_SUPPORTS:
        // The bitmap must list every command handled above; -1 ends the list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        return fail(self, ZIP_ER_OPNOTSUPP);
    }
  }
  static zip_int64_t fail(StreamSource* self, int code) {
    zip_error_set(&self->error, code, 0);
    return -1;
  }
};

// Little-endian integer of width bytes starting at at; callers keep at + width within bytes.
uint64_t le(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

std::string read_at(std::ifstream& in, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  // Flags are cleared first so an earlier short read does not block the seek; fewer than length
  // bytes throws.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<size_t>(in.gcount()) != length) throw PackageReadError(damaged("diretorio central ilegivel"));
  return bytes;
}

}  // namespace

std::vector<std::string> stored_entry_names(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackageReadError(damaged("arquivo nao pode ser aberto"));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  // The end record (22 bytes) followed by a comment of up to 65535 bytes.
  constexpr uint64_t END_RECORD = 22, MAX_COMMENT = 65535;
  // A file shorter than one end record cannot hold an archive.
  if (size < END_RECORD) throw PackageReadError(damaged("registro final ausente"));
  // Only the last 22 + 65535 bytes can hold the end record: a 100-byte file is read whole, a 1 MiB
  // file only its last 65557 bytes.
  const uint64_t tail_start = size > END_RECORD + MAX_COMMENT ? size - END_RECORD - MAX_COMMENT : 0;
  const std::string tail = read_at(in, tail_start, static_cast<size_t>(size - tail_start));
  std::optional<size_t> end;
  // Scans backwards from the last position where a 22-byte record fits, accepting a signature only
  // when its own comment length ends exactly at the file end, so matching bytes inside a comment
  // are passed over; with a 100-byte tail the first candidate is 78.
  for (size_t at = tail.size() - END_RECORD + 1; at-- > 0;) {
    if (le(tail, at, 4) == 0x06054b50 && at + END_RECORD + le(tail, at + 20, 2) == tail.size()) {
      end = at;
      break;
    }
  }
  if (!end) throw PackageReadError(damaged("registro final ausente"));
  uint64_t count = le(tail, *end + 10, 2);
  uint64_t offset = le(tail, *end + 16, 4);
  // All-ones values mean the real count and offset are kept in the ZIP64 end record.
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    // ZIP64: the locator just before the end record names the ZIP64 end record.
    const uint64_t end_position = tail_start + *end;
    if (end_position < 20) throw PackageReadError(damaged("registro ZIP64 ausente"));
    // The 20-byte locator holds at byte 8 the absolute offset of the 56-byte ZIP64 record, whose
    // 8-byte fields replace count and offset.
    const std::string locator = read_at(in, end_position - 20, 20);
    if (le(locator, 0, 4) != 0x07064b50) throw PackageReadError(damaged("registro ZIP64 ausente"));
    const std::string record = read_at(in, le(locator, 8, 8), 56);
    if (le(record, 0, 4) != 0x06064b50) throw PackageReadError(damaged("registro ZIP64 ausente"));
    count = le(record, 32, 8);
    offset = le(record, 48, 8);
  }
  std::vector<std::string> names;
  // Stops at limit even when the directory announces more entries, bounding the work for a huge
  // count.
  for (uint64_t i = 0; i < count && names.size() < limit; ++i) {
    // Each central header has 46 fixed bytes followed by the name, extra field and comment, whose
    // lengths advance offset to the next header.
    const std::string header = read_at(in, offset, 46);
    if (le(header, 0, 4) != 0x02014b50) throw PackageReadError(damaged("diretorio central ilegivel"));
    const uint64_t name_length = le(header, 28, 2);
    names.push_back(read_at(in, offset + 46, static_cast<size_t>(name_length)));
    offset += 46 + name_length + le(header, 30, 2) + le(header, 32, 2);
  }
  return names;
}

struct ZipPackage::Impl {
  zip_t* archive = nullptr;
};

ZipPackage::ZipPackage(const fs::path& path) : impl_(std::make_unique<Impl>()) {
  // Allocated raw because libzip takes ownership once the source is created; until then each
  // failure path deletes it here.
  auto* source = new StreamSource;
  source->path = path;
  source->in.open(path, std::ios::binary);
  zip_error_init(&source->error);
  if (!source->in) {
    delete source;
    throw PackageReadError(damaged("arquivo nao pode ser aberto"));
  }
  source->in.seekg(0, std::ios::end);
  // Measured once, for the STAT command and for seek bounds.
  source->size = static_cast<uint64_t>(source->in.tellg());
  source->in.seekg(0);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zs = zip_source_function_create(&StreamSource::callback, source, &error);
  if (zs == nullptr) {
    delete source;
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw PackageReadError(damaged(text));
  }
  // On success the archive owns zs, and through it the StreamSource.
  impl_->archive = zip_open_from_source(zs, ZIP_RDONLY, &error);
  if (impl_->archive == nullptr) {
    zip_source_free(zs);  // frees the StreamSource too
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw PackageReadError(damaged(text));
  }
  zip_error_fini(&error);
}

ZipPackage::~ZipPackage() {
  // zip_discard closes without writing anything and frees the source along with its StreamSource.
  if (impl_ && impl_->archive) zip_discard(impl_->archive);
}

uint64_t ZipPackage::entry_count() const {
  zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
  // A negative result from libzip is reported as zero entries.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

ZipEntry ZipPackage::entry(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // Name and size must both be valid; otherwise libzip's own message becomes the detail.
  if (zip_stat_index(impl_->archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
      !(st.valid & ZIP_STAT_SIZE)) {
    throw PackageReadError(damaged(zip_strerror(impl_->archive)));
  }
  ZipEntry e;
  e.index = index;
  e.name = st.name;
  e.size = st.size;
  // Either slash counts, so a name ending in a backslash is also treated as a directory.
  e.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(impl_->archive, index, 0, &opsys, &attributes) != 0)
    throw PackageReadError(damaged(zip_strerror(impl_->archive)));
  constexpr zip_uint32_t type_mask = 0170000, link_type = 0120000;
  // The upper 16 bits are read as a Unix mode whatever opsys says; only its file-type bits decide
  // the link test.
  e.symlink = ((attributes >> 16) & type_mask) == link_type;
  // Any of the three execute bits counts, but only for entries made on Unix.
  e.executable = opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
  return e;
}

void ZipPackage::read(const ZipEntry& entry, const std::function<void(std::string_view)>& sink, size_t piece) const {
  zip_file_t* file = zip_fopen_index(impl_->archive, entry.index, 0);
  if (file == nullptr) throw PackageReadError(damaged(zip_strerror(impl_->archive)));
  // Closes the entry on every exit, each throw below included.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};
  std::vector<char> buffer(piece);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) throw PackageReadError(damaged(zip_file_strerror(file)));
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    // Checked after each piece, before sink sees it, so an entry that inflates past its announced
    // size stops at once: with size 10 and pieces of 8, the second piece brings total to 16 and
    // throws.
    if (total > entry.size) throw PackageReadError(damaged("entrada maior que o tamanho anunciado"));
    sink(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  // Catches a stream that ends before the announced size.
  if (total != entry.size) throw PackageReadError(damaged("entrada menor que o tamanho anunciado"));
}

}  // namespace arvendo
