/*
 * Answers the requests a phone sends during a backup session, one at a time. The run loop reads a
 * message, picks a handler by its name, lets the callbacks do the file work, waits for the result
 * and sends one status answer before it reads the next message. Download and upload requests also
 * move raw, length-prefixed blocks over the same connection between message and answer, so those
 * bytes must be consumed or sent exactly. Paths from the phone pass one check before they reach a
 * file callback. Byte totals and percentages carry over from request to request, and the loop ends
 * on a disconnect, a closing message or the first connection error.
 */
#include "tevrin/services/backup_loop.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <span>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tevrin/services/device_link.hpp"
#include "tevrin/services/write_behind.hpp"

namespace zeva::tevrin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBackupLoopTarget = "tevrin::services::mobilebackup2";

// Code bytes of a file's blocks, in both directions.
constexpr uint8_t kBlockSuccess = 0x00;
constexpr uint8_t kBlockFailure = 0x06;
// The length in front of a block counts this code byte too, so a data block of length n holds n -
// 1 bytes of file data.
constexpr uint8_t kBlockData = 0x0C;

// A refused path or a failed operation answers -1. The other two belong to downloads: -6 marks a
// file that was not found on opening, -13 an answer whose dictionary lists the files that failed.
constexpr int64_t kStatusFailure = -1;
constexpr int64_t kStatusNotFound = -6;
constexpr int64_t kStatusMulti = -13;

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr double kSecondsTo2001 = 978307200.0;

// A step's future, waited on. A step whose task never ran (a blocking pool that is shutting down
// drops it) or failed is "background task failed", which then takes the step's ordinary way.
template <class T>
BackupResult<T> await(BackupFuture<T> future) {
  try {
    // get() rethrows what the task threw, or a broken promise. Catching both here keeps exceptions
    // out of the loop, whose errors travel as values.
    return future.get();
  } catch (...) {
    return unexpected(DeviceError::internal("background task failed"));
  }
}

// For the steps that only say yes or no, a lost or failed task reads as false: a failed copy is
// answered as a failure, and a failed existence test as "not there".
bool await(std::future<bool> future) {
  try {
    return future.get();
  } catch (...) {
    return false;
  }
}

// What a handler hands back to run(), which alone sends it. Text and value stay unset where a
// request has none to give.
struct Answer {
  int64_t code = 0;
  std::optional<std::string> text;
  std::optional<plist::Value> value;
};

Answer bare(int64_t code) { return Answer{code, std::nullopt, std::nullopt}; }
Answer with_empty_dictionary(int64_t code) { return Answer{code, std::nullopt, plist::Value(plist::Dictionary{})}; }

// Scales the bytes moved so far up to 100 percent: 50,000,000 bytes at 25 percent give
// 200,000,000. Zero means that no estimate is possible yet.
uint64_t estimated_total(uint64_t total, double percent) {
  // Written as a negation so that a NaN is turned away along with zero and negative values.
  if (!(percent > 0) || total == 0) return 0;
  const double v = static_cast<double>(total) / (percent / 100.0);
  // The limit is 2^64. Converting a larger double to uint64_t is undefined, and a very small
  // percentage can produce one, so the estimate stops at the largest value.
  if (!(v < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// Puts one progress report together. A percentage of -1 tells the receiver that none is known yet,
// and the estimated total is then 0.
BackupProgress report(uint64_t transfer_bytes, uint64_t transfer_size, uint64_t total, double max_percent) {
  return BackupProgress{transfer_bytes, transfer_size, total, estimated_total(total, max_percent),
                        max_percent > 0 ? max_percent : -1.0};
}

// The element of the message that carries the phone's percentage, for the messages that have one.
std::optional<double> phone_percentage(const std::string& name, const plist::Array& message) {
  // The position differs by message: element 3 for downloads, moves and removals, element 2 for
  // uploads, whose element 3 is the announced size instead.
  size_t index = 0;
  if (name == "DLMessageDownloadFiles" || name == "DLMessageMoveFiles" || name == "DLMessageMoveItems" ||
      name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems")
    index = 3;
  else if (name == "DLMessageUploadFiles")
    index = 2;
  else
    return std::nullopt;
  // A short message or an element that is not a real number gives no percentage, and neither does
  // a value of zero or less. Callers then keep the last known one.
  if (message.size() <= index || !message[index].as_real()) return std::nullopt;
  const double p = message[index].as_real()->value;
  return p > 0 ? std::optional<double>(p) : std::nullopt;
}

// Null both for a message that is too short and for an element that is not a string, so handlers
// need a single test. The pointer leads into the message and lives as long as it does.
const std::string* text_at(const plist::Array& message, size_t i) {
  return message.size() > i ? message[i].as_string() : nullptr;
}

// A name as a log line shows it: a NUL byte written as \0.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// The state of one session. It keeps references to the connection, the root and the callbacks,
// which must outlive it; the folder is copied in normal form for the comparison in local().
class Loop {
 public:
  Loop(MobileBackup2Connection& backup, const fs::path& root, const fs::path& folder, BackupCallbacks& callbacks,
       UploadWrites writes)
      : conn_(backup.connection()), root_(root), folder_(folder.lexically_normal()), cb_(callbacks), writes_mode_(writes) {}

  Result<std::optional<plist::Dictionary>, DeviceError> run();

 private:
  // ---- The raw file streams.
  Result<void, DeviceError> read_exact(std::span<uint8_t> buf);
  Result<uint32_t, DeviceError> read_u32();
  Result<uint8_t, DeviceError> read_u8();
  // Reads and drops n bytes.
  Result<void, DeviceError> skip(uint64_t n);
  Result<std::string, DeviceError> read_name(uint32_t length, std::string_view what);
  Result<void, DeviceError> send(std::span<const uint8_t> bytes) { return conn_.send_raw(bytes); }

  // The local path of a path the phone sent, when it lies in the phone's own folder (the folder
  // itself included); else why it is refused, logged: a NUL byte, or a path that leads elsewhere
  // (another phone's folder, the top of the root).
  Result<fs::path, std::string> local(std::string_view phone_path) const;
  // The result is dropped on purpose: if the folder could not be made, the copy, move or file
  // creation that follows reports its own failure.
  void create_parent(const fs::path& path) {
    if (path.has_parent_path()) (void)await(cb_.create_dir_all(path.parent_path()));
  }

  // ---- Progress.
  void report_during(uint64_t byte_count, double fraction, std::optional<double> percent, uint64_t size);
  void report_finished(uint64_t transfer_bytes, uint64_t transfer_size, std::optional<double> percent);

  // ---- The requests.
  Answer free_disk_space();
  Answer create_directory(const plist::Array& message);
  Answer contents_of_directory(const plist::Array& message);
  Answer copy_item(const plist::Array& message);
  Answer move_items(const plist::Array& message);
  Answer remove_items(const plist::Array& message);
  Result<Answer, DeviceError> download_files(const plist::Array& message, std::optional<double> percent);
  Result<Answer, DeviceError> upload_files(const plist::Array& message, std::optional<double> percent);
  // One uploaded file after its header; adds its data to byte_count.
  Result<void, DeviceError> upload_file(const std::string& phone_path, const std::string& name, uint64_t& byte_count,
                                        uint32_t& files, uint64_t announced, std::optional<double> percent);

  DeviceConnection& conn_;
  const fs::path& root_;
  // Compared element by element with phone paths, so it must be written from the same starting
  // point as the root and without a trailing separator, which would add an empty last element.
  const fs::path folder_;
  BackupCallbacks& cb_;
  // Shared by all requests: the bytes of finished requests, the byte sum at the last report, the
  // phone's highest percentage and the highest percentage shown.
  BackupProgressState state_;
  const UploadWrites writes_mode_;
  // Kept for later uploads so that the buffers are allocated once. Each file drains it before its
  // own writer is destroyed.
  std::unique_ptr<WriteBehind> writes_;  // made at the first upload
};

Result<void, DeviceError> Loop::read_exact(std::span<uint8_t> buf) {
  // Raw reads need the plain stream, so its presence is tested before it is dereferenced.
  if (!conn_.has_stream()) return unexpected(DeviceError(DeviceError::Kind::NoEstablishedConnection));
  return conn_.stream()->read_exact(buf).transform_error(&DeviceError::socket);
}

Result<uint32_t, DeviceError> Loop::read_u32() {
  uint8_t b[4];
  TRY_VOID(read_exact(b));
  // Big-endian: the bytes 00 00 01 2C read as 300. The widening to 32 bits comes before the
  // shifts, so a high first byte does not shift into a sign bit.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

Result<uint8_t, DeviceError> Loop::read_u8() {
  uint8_t b[1];
  TRY_VOID(read_exact(b));
  return b[0];
}

// Used where bytes must be consumed to keep the stream in step. The small fixed buffer means that
// a length near 4 GiB costs no memory.
Result<void, DeviceError> Loop::skip(uint64_t n) {
  uint8_t sink[16384];
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof(sink)));
    TRY_VOID(read_exact(std::span<uint8_t>(sink, take)));
    n -= take;
  }
  return {};
}

Result<fs::path, std::string> Loop::local(std::string_view phone_path) const {
  std::string refused;
  if (auto path = backup_local_path(root_, phone_path)) {
    // Below the root, backup_local_path keeps only plain names, so a component-wise prefix test of
    // the two normal forms is exact.
    const fs::path normal = path->lexically_normal();
    // Whole elements are compared, not characters: with the folder root/abc, root/abc/x is
    // accepted and root/abcd/x is refused, though the texts share a beginning.
    auto p = normal.begin();
    bool inside = true;
    for (auto f = folder_.begin(); f != folder_.end() && inside; ++f, ++p) inside = p != normal.end() && *p == *f;
    // The caller gets the path as it was built from the root; the normal form serves the test
    // only.
    if (inside) return std::move(*path);
    refused = "it leaves the phone's backup folder";
  } else {
    refused = "it holds a NUL byte";
  }
  logf(Level::Warn, kBackupLoopTarget, "Refused a path from the device ({}): {}", refused, printable(phone_path));
  return unexpected(std::move(refused));
}

Result<std::string, DeviceError> Loop::read_name(uint32_t length, std::string_view what) {
  // Tested before the string is allocated, because the length comes from the phone and could ask
  // for up to 4 GiB. The name's bytes are left unread, so this error has to end the loop.
  if (length > kMaxDeviceNameBytes)
    return unexpected(DeviceError::unexpected_response(
        fmt::format("device sent a file {} of {} bytes, over the limit of {}", what, length, kMaxDeviceNameBytes)));
  std::string bytes(length, '\0');
  TRY_VOID(read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())));
  // Invalid UTF-8 is replaced, so the result can differ from the bytes that were sent and can be
  // longer.
  return utf8_lossy(bytes);
}

void Loop::report_during(uint64_t byte_count, double fraction, std::optional<double> percent, uint64_t size) {
  // byte_count covers the current request alone; earlier requests are already in finished_bytes.
  const uint64_t sum = state_.finished_bytes + byte_count;
  // Limits reports to one per kProgressEveryBytes of data. The first test keeps the unsigned
  // subtraction from wrapping round.
  if (sum < state_.reported_bytes || sum - state_.reported_bytes < kProgressEveryBytes) return;
  state_.reported_bytes = sum;
  cb_.progress(backup_progress_update(state_, byte_count, fraction, percent, size));
}

// Closes a request. The caller must have added its bytes to finished_bytes first, since both the
// total and the starting point for the next report are taken from there.
void Loop::report_finished(uint64_t transfer_bytes, uint64_t transfer_size, std::optional<double> percent) {
  state_.reported_bytes = state_.finished_bytes;
  // The phone's percentage only rises: after 40, a message saying 35 leaves it at 40.
  if (percent && *percent > state_.phone_percent) state_.phone_percent = *percent;
  state_.max_percent = std::max(state_.max_percent, state_.phone_percent);
  cb_.progress(report(transfer_bytes, transfer_size, state_.finished_bytes, state_.max_percent));
}

Answer Loop::free_disk_space() {
  return Answer{0, std::nullopt, plist::Value(plist::Integer::from_unsigned(cb_.free_disk_space(root_)))};
}

// A missing path, a refused one and a failed creation all answer -1, without a text.
Answer Loop::create_directory(const plist::Array& message) {
  const std::string* path = text_at(message, 1);
  if (!path) return bare(kStatusFailure);
  logf(Level::Debug, kBackupLoopTarget, "Creating directory: {}", printable(*path));
  const auto dir = local(*path);
  if (!dir) return bare(kStatusFailure);
  return bare(await(cb_.create_dir_all(*dir)) ? 0 : kStatusFailure);
}

// Answers with a dictionary from entry name to its type, size and date. A message without a path,
// or a folder that cannot be listed, gives an empty listing with code 0; a refused path gives -1
// and the reason.
Answer Loop::contents_of_directory(const plist::Array& message) {
  plist::Dictionary listing;
  const std::string* path = text_at(message, 1);
  if (!path) return Answer{0, std::nullopt, plist::Value(std::move(listing))};
  const auto dir = local(*path);
  if (!dir) return Answer{kStatusFailure, "path refused: " + dir.error(), plist::Value(std::move(listing))};
  if (auto entries = await(cb_.list_dir(*dir))) {
    std::set<std::string> seen;  // two names made equal by replacing invalid UTF-8 are listed once
    for (const BackupDirEntry& e : *entries) {
      if (!seen.insert(e.name).second) continue;
      plist::Dictionary d;
      d.append("DLFileType", e.is_dir ? "DLFileTypeDirectory" : e.is_file ? "DLFileTypeRegular" : "DLFileTypeUnknown");
      d.append("DLFileSize", plist::Integer::from_unsigned(e.size));
      // An entry without a known time is listed without the date key.
      if (e.modified) {
        const double since_1970 = std::chrono::duration<double>(e.modified->time_since_epoch()).count();
        // Property-list dates count from 2001: a file changed 978307260 seconds after 1970 gets
        // the value 60. Older files get negative values.
        d.append("DLFileModificationDate", plist::Date{since_1970 - kSecondsTo2001});
      }
      listing.append(e.name, std::move(d));
    }
  }
  return Answer{0, std::nullopt, plist::Value(std::move(listing))};
}

Answer Loop::copy_item(const plist::Array& message) {
  const std::string* from_text = text_at(message, 1);
  const std::string* to_text = text_at(message, 2);
  if (!from_text || !to_text) return with_empty_dictionary(kStatusFailure);
  // Both paths are checked before either is judged, so two bad paths leave two log lines.
  const auto from = local(*from_text);
  const auto to = local(*to_text);
  if (!from || !to) return with_empty_dictionary(kStatusFailure);
  create_parent(*to);
  return with_empty_dictionary(await(cb_.copy_path(*from, *to)) ? 0 : kStatusFailure);
}

// The dictionary maps each source path to its destination. The first refusal or failure ends the
// request with -1, and moves already made stay made.
Answer Loop::move_items(const plist::Array& message) {
  const plist::Dictionary* moves = message.size() >= 2 ? message[1].as_dictionary() : nullptr;
  if (!moves) return with_empty_dictionary(kStatusFailure);
  for (const plist::Entry& e : *moves) {
    const std::string* to_text = e.value.as_string();
    // An entry whose destination is not a string is passed over without failing the request.
    if (!to_text) continue;
    const auto from = local(e.key);
    const auto to = local(*to_text);
    if (!from || !to) return with_empty_dictionary(kStatusFailure);
    create_parent(*to);
    if (!await(cb_.move_path(*from, *to))) return with_empty_dictionary(kStatusFailure);
  }
  return with_empty_dictionary(0);
}

// Works through the list in order and stops at the first refusal or failure; what was removed
// before that stays removed.
Answer Loop::remove_items(const plist::Array& message) {
  const plist::Array* paths = message.size() >= 2 ? message[1].as_array() : nullptr;
  if (!paths) return with_empty_dictionary(kStatusFailure);
  for (const plist::Value& v : *paths) {
    const std::string* text = v.as_string();
    if (!text) continue;
    const auto path = local(*text);
    if (!path) return with_empty_dictionary(kStatusFailure);
    // A path that is already absent counts as removed, so repeating a request does not fail.
    if (!await(cb_.path_exists(*path))) continue;
    if (!await(cb_.remove_path(*path))) return with_empty_dictionary(kStatusFailure);
  }
  return with_empty_dictionary(0);
}

// For each requested file the stream carries its path, then data blocks, then one closing block of
// success or failure; a zero length ends the whole request. A file that fails is noted and the
// next one follows, while a failed send ends the loop.
Result<Answer, DeviceError> Loop::download_files(const plist::Array& message, std::optional<double> percent) {
  plist::Dictionary errors;
  uint64_t byte_count = 0;
  // One buffer for the whole request: a block's 5-byte header, then its data. Not cleared: every
  // byte sent is written first.
  const auto storage = std::make_unique_for_overwrite<uint8_t[]>(5 + kDownloadBlockBytes);
  const std::span<uint8_t> block(storage.get(), 5 + kDownloadBlockBytes);
  // Writes the 5 bytes in front of a block: a big-endian length, then the code. For 3 bytes of
  // data that is 00 00 00 04 0C.
  const auto put_header = [&](uint32_t length, uint8_t code) {
    block[0] = static_cast<uint8_t>(length >> 24);
    block[1] = static_cast<uint8_t>(length >> 16);
    block[2] = static_cast<uint8_t>(length >> 8);
    block[3] = static_cast<uint8_t>(length);
    block[4] = code;
  };
  const plist::Array* files = message.size() >= 2 ? message[1].as_array() : nullptr;
  // Without a list the count is 0: the loop below is not entered, so nothing is divided by it, and
  // the end marker and answer still go out.
  const size_t count = files ? files->size() : 0;
  for (size_t i = 0; i < count; ++i) {
    if (const std::string* phone_path = (*files)[i].as_string()) {
      logf(Level::Debug, kBackupLoopTarget, "Device requested file: {}", printable(*phone_path));
      std::vector<uint8_t> name(4);
      const uint32_t length = static_cast<uint32_t>(phone_path->size());
      for (int k = 0; k < 4; ++k) name[static_cast<size_t>(k)] = static_cast<uint8_t>(length >> (24 - 8 * k));
      name.insert(name.end(), phone_path->begin(), phone_path->end());
      // The path goes out before it is checked, so a refused or missing file still has its place
      // in the stream, followed by a failure block.
      TRY_VOID(send(name));

      std::optional<std::pair<int64_t, std::string>> failure;
      std::unique_ptr<BackupReader> reader;
      if (const auto path = local(*phone_path); !path) {
        failure.emplace(kStatusFailure, "path refused: " + path.error());
      } else if (auto opened = await(cb_.open_for_reading(*path)); !opened) {
        // Only a file that was not found gets -6; other errors on opening get -1.
        failure.emplace(opened.error().kind() == DeviceError::Kind::NotFound ? kStatusNotFound : kStatusFailure,
                        opened.error().display());
      } else {
        reader = std::move(*opened);
      }
      while (reader && !failure) {
        // Reads behind the space for the header, so that header and data leave in one send without
        // being copied together.
        auto n = reader->read(std::span<uint8_t>(block).subspan(5));
        if (!n) {
          // This can happen after data blocks have gone out; the failure block then takes the
          // place of the success block.
          failure.emplace(kStatusFailure, n.error().text);
        } else if (*n == 0) {
          // Reading zero bytes means the end of the file. The length 1 covers the code byte alone.
          put_header(1, kBlockSuccess);
          TRY_VOID(send(std::span<const uint8_t>(block).first(5)));
          break;
        } else {
          put_header(static_cast<uint32_t>(*n + 1), kBlockData);
          TRY_VOID(send(std::span<const uint8_t>(block).first(5 + *n)));
          byte_count += *n;
          // The fraction counts files, not bytes, because the sizes are not known here: while the
          // third of four files is sent, it stays at 0.5.
          report_during(byte_count, static_cast<double>(i) / static_cast<double>(count), percent, 0);
        }
      }
      if (failure) {
        const auto& [code, text] = *failure;
        std::vector<uint8_t> end(5);
        // One more than the text, for the code byte.
        const uint32_t length = static_cast<uint32_t>(text.size() + 1);
        for (int k = 0; k < 4; ++k) end[static_cast<size_t>(k)] = static_cast<uint8_t>(length >> (24 - 8 * k));
        end[4] = kBlockFailure;
        end.insert(end.end(), text.begin(), text.end());
        TRY_VOID(send(end));
        logf(Level::Warn, kBackupLoopTarget, "Failed to send file {}: {} ({})", printable(*phone_path), text, code);
        plist::Dictionary entry;
        entry.append("DLFileErrorString", text);
        entry.append("DLFileErrorCode", code);
        // Keyed by the path as the phone wrote it, so that it can match the error to its request.
        errors.set(*phone_path, std::move(entry));
      }
      reader.reset();
    }
    // Reported after each list element, also after one that was skipped or failed, and without the
    // byte threshold of report_during.
    cb_.progress(backup_progress_update(state_, byte_count, static_cast<double>(i + 1) / static_cast<double>(count),
                                        percent, 0));
  }
  const uint8_t end_of_request[4] = {0, 0, 0, 0};
  // A zero where the next path length would stand tells the phone that no more files follow.
  TRY_VOID(send(end_of_request));
  // Must come before report_finished, which reads the new total. Progress updates during the
  // request add byte_count themselves and would count it twice after this.
  state_.finished_bytes += byte_count;
  report_finished(byte_count, 0, percent);
  if (errors.empty()) return with_empty_dictionary(0);
  return Answer{kStatusMulti, std::string("Multi status"), plist::Value(std::move(errors))};
}

// Reads pairs of phone path and file name, each followed by that file's blocks, until a zero
// length stands in place of either text.
Result<Answer, DeviceError> Loop::upload_files(const plist::Array& message, std::optional<double> percent) {
  uint64_t announced = 0;
  // A size that is missing or does not fit an unsigned value counts as 0, which upload_file takes
  // as unknown.
  if (message.size() >= 4 && message[3].as_integer()) announced = message[3].as_integer()->as_u64().value_or(0);
  uint64_t byte_count = 0;
  uint32_t files = 0;
  if (!writes_)
    writes_ = std::make_unique<WriteBehind>(kUploadBuffers, kUploadBufferBytes, writes_mode_ == UploadWrites::Behind);
  for (;;) {
    const uint32_t d = TRY(read_u32());
    if (d == 0) break;
    const std::string phone_path = TRY(read_name(d, "phone path"));
    const uint32_t f = TRY(read_u32());
    if (f == 0) break;
    const std::string name = TRY(read_name(f, "name"));
    // An error here leaves the stream in the middle of a file, so it ends the loop instead of
    // becoming an answer.
    TRY_VOID(upload_file(phone_path, name, byte_count, files, announced, percent));
  }
  logf(Level::Debug, kBackupLoopTarget, "\tReceived {} files from device", files);
  state_.finished_bytes += byte_count;
  report_finished(byte_count, announced, percent);
  return with_empty_dictionary(0);
}

// The local path comes from name; phone_path is only passed on to the callbacks. A file with a
// refused path, or one that is not accepted, is still read to its end, because its bytes stand
// before the next file's header.
Result<void, DeviceError> Loop::upload_file(const std::string& phone_path, const std::string& name, uint64_t& byte_count,
                                            uint32_t& files, uint64_t announced, std::optional<double> percent) {
  const auto path = local(name);
  bool accepted = false;
  if (path) {
    accepted = cb_.accept_file(phone_path, name);
    create_parent(*path);
  }
  uint32_t n = TRY(read_u32());
  // A zero length in place of the first block means no content at all: an existing file is left
  // alone and nothing is counted.
  if (n == 0) return {};
  uint8_t code = TRY(read_u8());
  std::unique_ptr<BackupWriter> writer;
  if (path) {
    (void)await(cb_.remove_path(*path));
    // Failing to create the file ends the loop, unlike a refused path, whose data is read and
    // dropped.
    writer = TRY(await(cb_.create_for_writing(*path)));
    if (!accepted) writer.reset();  // the file stays, empty; its data goes nowhere
  }
  // The phone chooses each block's length: its data passes through the fixed buffers, each full one
  // handed to the writing thread, the last written at the end of the file. Whichever way this file
  // ends, its writes are over before its writer goes (the guard is destroyed first).
  WriteBehind& writes = *writes_;
  struct DrainOnExit {
    WriteBehind& writes;
    ~DrainOnExit() { (void)writes.drain(); }
  } drain_on_exit{writes};
  size_t used = 0;
  const auto hand_over = [&]() -> Result<void, DeviceError> {
    // Without a writer nothing is queued. The fill count starts again at 0 because the next data
    // goes into another buffer.
    if (writer && used > 0) TRY_VOID(writes.hand_over(*writer, used));
    used = 0;
    return {};
  };
  while (code == kBlockData) {
    // Blocks and buffers need not line up. With a buffer of 8 bytes and two blocks of 5, the
    // second block gives 3 bytes to fill the buffer, which is handed over, and 2 to start the
    // next. n is at least 1 here, so n - 1 cannot wrap.
    for (uint64_t left = n - 1; left > 0;) {
      // Asked for again on every pass, since a hand-over gives the previous buffer away.
      const std::span<uint8_t> buffer = writes.buffer();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, buffer.size() - used));
      // Dropped data lands at the start of the buffer each time, as used stays 0 without a writer.
      TRY_VOID(read_exact(buffer.subspan(writer ? used : 0, take)));
      if (writer) used += take;
      left -= take;
      if (used == buffer.size()) TRY_VOID(hand_over());
    }
    byte_count += n - 1;
    // With no announced size the fraction is 0, so the percentage stays where it was while the
    // byte counts go on.
    report_during(byte_count, announced ? static_cast<double>(byte_count) / static_cast<double>(announced) : 0.0,
                  percent, announced);
    n = TRY(read_u32());
    // Leaves code at the data value with n at 0, which is why the tests after the loop look at n
    // first.
    if (n == 0) break;
    code = TRY(read_u8());
  }
  // The file is on disk, or its write error ends the loop, before anything else happens.
  TRY_VOID(writes.finish(writer.get(), used));
  // Also called for a file that was not accepted, and before file_failed when the phone closes the
  // file with an error. Refused paths are not counted.
  if (path) cb_.file_received(name, ++files);
  if (n > 0 && code == kBlockSuccess) {
    TRY_VOID(skip(n - 1));  // nothing should follow; what does is read by its length
  } else if (n > 0 && code != kBlockData) {
    // Keeps a bounded beginning of the phone's error text; the rest is read and dropped so that
    // the next header is found.
    const uint32_t keep = std::min(n - 1, kMaxFailureTextBytes);
    std::string text(keep, '\0');
    TRY_VOID(read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size())));
    TRY_VOID(skip(n - 1 - keep));
    if (path) cb_.file_failed(phone_path, name, code, utf8_lossy(text));
  }
  return {};
}

// Returns the dictionary of the phone's closing message, or nothing when there is none or the
// phone disconnects.
Result<std::optional<plist::Dictionary>, DeviceError> Loop::run() {
  for (;;) {
    DlMessage msg = TRY(dl_read_message(conn_));
    // message and name refer into msg, so msg has to live until the end of the round.
    const plist::Array& message = *msg.message.as_array();
    const std::optional<double> percent = phone_percentage(msg.name, message);
    const std::string& name = msg.name;
    Answer answer;
    if (name == "DLMessageDisconnect") {
      return std::optional<plist::Dictionary>();
    } else if (name == "DLMessageProcessMessage") {
      // The closing message gets no status answer; its dictionary is copied out because msg ends
      // here.
      if (message.size() >= 2 && message[1].as_dictionary()) return std::optional<plist::Dictionary>(*message[1].as_dictionary());
      return std::optional<plist::Dictionary>();
    } else if (name == "DLMessageGetFreeDiskSpace") {
      answer = free_disk_space();
    } else if (name == "DLMessageCreateDirectory") {
      answer = create_directory(message);
    } else if (name == "DLContentsOfDirectory") {
      answer = contents_of_directory(message);
    } else if (name == "DLMessageCopyItem") {
      answer = copy_item(message);
    } else if (name == "DLMessageMoveFiles" || name == "DLMessageMoveItems") {
      answer = move_items(message);
    } else if (name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems") {
      answer = remove_items(message);
    } else if (name == "DLMessageDownloadFiles") {
      // File failures are inside the answer; only an error that breaks the stream leaves the loop
      // here.
      answer = TRY(download_files(message, percent));
    } else if (name == "DLMessageUploadFiles") {
      answer = TRY(upload_files(message, percent));
    } else {
      logf(Level::Warn, kBackupLoopTarget, "Unsupported DL message: {}", printable(name));
      // An unknown request is still answered, and the loop goes on with the next message.
      answer = Answer{kStatusFailure, std::string("Operation not supported"), std::nullopt};
    }
    TRY_VOID(dl_send_status_response(conn_, answer.code, std::move(answer.text), std::move(answer.value)));
    const bool move_or_remove = name == "DLMessageMoveFiles" || name == "DLMessageMoveItems" ||
                                name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems";
    // Moves and removals transfer no bytes, so the phone's percentage is their only progress. It
    // is reported after the answer, also when the operation failed.
    if (move_or_remove && percent) report_finished(0, 0, percent);
  }
}

}  // namespace

// Moves from the phone's last percentage towards the one in the current message by the finished
// share of the request: from 20 towards 30 at a fraction of 0.5 gives 25. The phone's own value is
// not changed here; report_finished does that at the end.
BackupProgress backup_progress_update(BackupProgressState& state, uint64_t transfer_bytes, double fraction,
                                      std::optional<double> phone_percent, uint64_t transfer_size) {
  double q = state.phone_percent;
  // The fraction is cut at 1 because a phone can send more bytes than it announced.
  if (phone_percent && *phone_percent > q) q += (*phone_percent - q) * std::min(1.0, fraction);
  // Keeps the shown percentage from going back when a later request starts with a lower estimate.
  state.max_percent = std::max(state.max_percent, q);
  return report(transfer_bytes, transfer_size, state.finished_bytes + transfer_bytes, state.max_percent);
}

// Each call starts with fresh progress and no buffers, since both live in the Loop object made
// here.
Result<std::optional<plist::Dictionary>, DeviceError> backup_dl_loop(MobileBackup2Connection& backup, const fs::path& root,
                                                                    const fs::path& folder, BackupCallbacks& callbacks,
                                                                    UploadWrites writes) {
  return Loop(backup, root, folder, callbacks, writes).run();
}

}  // namespace zeva::tevrin
