/*
 * Builds a repeatable backup for the simulated phone, together with the file tree a host should
 * hold afterwards, and compares such a tree with the disk. While the script is put together, each
 * uploaded file is also noted under its snapshot path; those notes feed the move request and the
 * expected tree, so a new step that changes files must update them too. The other helpers work on
 * a finished script: they find a file, cut the script within it, or list what was sent before it.
 * They share one numbering, which starts at 0 and runs on across upload requests.
 */
#include "device_service/backup_script.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

namespace zeva::test {
namespace fs = std::filesystem;
namespace {

// The SplitMix64 step. Each operation in it can be undone, so different inputs give different
// results.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A 40-digit lower-case hexadecimal name, as backups name their data files.
std::string file_id(uint64_t seed, uint64_t i) {
  return fmt::format("{:016x}{:016x}{:08x}", mix(seed ^ (i * 3 + 1)), mix(seed ^ (i * 3 + 2)),
                     static_cast<uint32_t>(mix(seed ^ (i * 3 + 3))));
}

plist::Dictionary status_dictionary() {
  plist::Dictionary d;
  d.append("ErrorCode", 0);
  d.append("ErrorDescription", "Success");
  return d;
}

// The text of a small index file.
FileBytes index_file(const std::string& what, const std::string& udid) {
  return FileBytes::of(fmt::format("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>{}</key><string>{}"
                                   "</string></dict></plist>",
                                   what, udid));
}

}  // namespace

RealisticBackup realistic_backup(const RealisticBackupOptions& o) {
  const std::string& u = o.udid;
  const std::string snap = u + "/Snapshot/";
  RealisticBackup b;
  std::map<std::string, FileBytes> in_snapshot;  // relative to the snapshot
  auto upload = [&](std::string phone_path, std::string rel, FileBytes bytes, uint32_t block = 65536) {
    // Copied here before the moves below empty rel's companions; a path uploaded twice keeps its
    // last content.
    in_snapshot.insert_or_assign(rel, bytes);
    b.upload_bytes += bytes.size();
    PhoneUpload f;
    f.phone_path = std::move(phone_path);
    f.name = snap + rel;
    f.content = std::move(bytes);
    f.block = block;
    return f;
  };

  b.script.push_back(BackupStep::download({u + "/Manifest.plist", u + "/Status.plist"}));
  b.script.push_back(BackupStep::send(plist::Array{"DLMessageGetFreeDiskSpace", plist::Value(u)}));
  b.script.push_back(BackupStep::send(plist::Array{"DLMessageCreateDirectory", plist::Value(snap + "")}));

  // Thousands of small files in batches, a few of them empty and some sent in many small blocks.
  std::vector<PhoneUpload> batch;
  uint64_t batch_bytes = 0;
  // Rounded up: 1200 files make 3 batches. With 0 files the loop does not run, so nothing is
  // divided by 0.
  const size_t batches = (o.small_files + 499) / 500;
  for (size_t i = 0; i < o.small_files; ++i) {
    const std::string id = file_id(o.seed, i);
    // Files 0, 97, 194 and so on are empty; the others stay below 20000 bytes, file 1 with 7932
    // and file 3 with 3770.
    const uint64_t size = i % 97 == 0 ? 0 : (i * 7919 + 13) % 20000;
    const std::string phone =
        i % 3 == 0 ? fmt::format("/var/mobile/Media/DCIM/{}APPLE/IMG_{:04}.HEIC", 100 + i / 1000, i % 1000)
        : i % 3 == 1
            ? fmt::format("/var/mobile/Containers/Shared/AppGroup/1F2E3D4C/Message/Media/{}/{}.jpg", i % 17, id.substr(0, 8))
            : fmt::format("/var/mobile/Library/Application Support/Data/{}.dat", i);
    // The first two digits of the id name its folder. File 11 has 7122 bytes and blocks of 1000,
    // so it goes out in 8 blocks.
    batch.push_back(upload(phone, id.substr(0, 2) + "/" + id, FileBytes::pattern(o.seed * 1000003 + i, size),
                           i % 11 == 0 ? 1000 : 65536));
    batch_bytes += size;
    if (batch.size() == 500 || i + 1 == o.small_files) {
      // Three steps precede the first batch, so size() - 2 counts batches from 1: three batches
      // report 20, 40 and 60. A step added before the loop would shift this.
      const double percent = 60.0 * static_cast<double>(b.script.size() - 2) / static_cast<double>(batches);
      b.script.push_back(BackupStep::upload(std::move(batch), percent, batch_bytes));
      batch.clear();
      batch_bytes = 0;
    }
  }

  // Nested folders, as a phone sends them for files it keeps outside the two-level layout.
  std::vector<PhoneUpload> nested;
  // Two files share each nivel folder: 0.plist and 3.plist both go to nivel0/sub.
  for (int i = 0; i < 6; ++i)
    nested.push_back(upload(fmt::format("/var/mobile/Library/Preferences/nivel{}.plist", i),
                            fmt::format("Library/Preferences/nivel{}/sub/{}.plist", i % 3, i),
                            FileBytes::pattern(o.seed + 77 + i, 300 + i)));
  b.script.push_back(BackupStep::upload(std::move(nested), 65.0));

  // The large file, alone in its request.
  const std::string large_id = file_id(o.seed, 1'000'000);
  b.large_file = u + "/" + large_id.substr(0, 2) + "/" + large_id;
  b.script.push_back(BackupStep::upload({upload("/var/mobile/Media/DCIM/100APPLE/IMG_9999.MOV",
                                                large_id.substr(0, 2) + "/" + large_id,
                                                FileBytes::cycle(o.seed + 5, o.large_file_bytes), o.block)},
                                        90.0, o.large_file_bytes));

  // A file the phone cannot send: some data, then a failure block; and the index files.
  const std::string failed_id = file_id(o.seed, 2'000'000);
  b.failed_file = "/var/mobile/Library/SMS/sms.db-wal";
  // It passes through upload like the rest, so the expected tree holds the 3000 bytes sent before
  // the failure block.
  PhoneUpload failed = upload(b.failed_file, failed_id.substr(0, 2) + "/" + failed_id, FileBytes::pattern(o.seed + 9, 3000));
  failed.failure = std::pair<uint8_t, std::string>(6, "Operation not permitted");
  std::vector<PhoneUpload> last = {std::move(failed)};
  for (const char* index : {"Info.plist", "Manifest.plist", "Status.plist"})
    last.push_back(upload(index, index, index_file(index, u)));
  // The explicit 16 keeps the zero byte of the header; a plain C string would stop at 15.
  last.push_back(upload("Manifest.db", "Manifest.db", FileBytes::of(std::string("SQLite format 3\0", 16) + "indice")));
  b.script.push_back(BackupStep::upload(std::move(last), 92.0));

  b.script.push_back(BackupStep::send(plist::Array{"DLContentsOfDirectory", plist::Value(snap + "")}));
  b.script.push_back(BackupStep::send(
      plist::Array{"DLMessageCopyItem", plist::Value(snap + "Manifest.db"), plist::Value(snap + "Manifest.db.anterior")}));
  // Noted before the top names are gathered, so the copy is moved and expected as well.
  in_snapshot.insert_or_assign("Manifest.db.anterior", in_snapshot.at("Manifest.db"));

  // Every entry of the snapshot moves up into the phone's folder.
  std::set<std::string> tops;
  // "ab/ab12" gives "ab", and "Info.plist" has no slash and stays whole. The set makes one move of
  // a folder that many files share.
  for (const auto& [rel, _] : in_snapshot) tops.insert(rel.substr(0, rel.find('/')));
  plist::Dictionary moves;
  for (const std::string& t : tops) moves.append(snap + t, plist::Value(u + "/" + t));
  b.script.push_back(BackupStep::send(plist::Array{"DLMessageMoveItems", std::move(moves), plist::Dictionary{}, 95.0}));
  // The move has taken the entries out of Snapshot by now, and no step creates the second path, so
  // the host is also asked to remove something absent.
  b.script.push_back(BackupStep::send(plist::Array{
      "DLMessageRemoveItems", plist::Array{plist::Value(u + "/Snapshot"), plist::Value(u + "/gone/never-there")},
      plist::Dictionary{}, 97.0}));
  b.status_file = u + "/Status.plist";
  // Asked for after the move, so the host has to find the file at its new place.
  b.script.push_back(BackupStep::download({b.status_file}, 99.0));
  b.script.push_back(BackupStep::finish(status_dictionary()));

  for (auto& [rel, bytes] : in_snapshot) b.expected.emplace(u + "/" + rel, bytes);
  return b;
}

// Copies the script up to the file with this number, drops the files and steps behind it and marks
// it to break off. With requests of 500 files each, file 700 leaves 201 in the second one. A
// number past the last file returns the whole script.
BackupScript cut_in_upload(const BackupScript& script, size_t index, uint64_t after) {
  BackupScript out;
  size_t seen = 0;
  for (const BackupStep& step : script) {
    out.push_back(step);
    if (step.kind != BackupStep::Kind::Upload) continue;
    if (seen + step.uploads.size() <= index) {
      seen += step.uploads.size();
      continue;
    }
    BackupStep& cut = out.back();
    cut.uploads.resize(index - seen + 1);
    cut.uploads.back().cut_after = after;
    return out;
  }
  return out;
}

// Names still carry the Snapshot folder, since the moves come after the uploads. The file at index
// is left out, so index 0 gives an empty map.
std::map<std::string, FileBytes> uploaded_before(const BackupScript& script, size_t index) {
  std::map<std::string, FileBytes> out;
  size_t seen = 0;
  for (const BackupStep& step : script) {
    if (step.kind != BackupStep::Kind::Upload) continue;
    for (const PhoneUpload& f : step.uploads) {
      if (seen++ == index) return out;
      out.insert_or_assign(f.name, f.content);
    }
  }
  return out;
}

// The name is the full one, with the phone's folder and Snapshot. SIZE_MAX means not found.
size_t upload_index(const BackupScript& script, const std::string& name) {
  size_t seen = 0;
  for (const BackupStep& step : script) {
    if (step.kind != BackupStep::Kind::Upload) continue;
    for (const PhoneUpload& f : step.uploads) {
      if (f.name == name) return seen;
      ++seen;
    }
  }
  return SIZE_MAX;
}

// An empty result means the tree matches. Folders are not compared, so an extra empty one goes
// unreported.
std::string tree_differences(const fs::path& root, const std::map<std::string, FileBytes>& expected, uint64_t sparse_from) {
  std::vector<std::string> problems;
  std::set<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The status of the entry itself, so a link is reported as not regular even when its target is
    // a fitting file.
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!fs::is_regular_file(st)) {
      problems.push_back("not a regular file: " + rel);
      continue;
    }
    // Noted before the comparison, so a file with wrong bytes is not reported as missing too.
    found.insert(rel);
    const auto want = expected.find(rel);
    if (want == expected.end()) {
      problems.push_back("unexpected file: " + rel);
    } else if (!file_holds(it->path(), want->second, want->second.size() >= sparse_from)) {
      problems.push_back(fmt::format("different bytes in {} ({} bytes on disk, {} expected)", rel,
                                     fs::file_size(it->path(), ec), want->second.size()));
    }
  }
  if (ec) problems.push_back("walk failed: " + ec.message());
  for (const auto& [rel, _] : expected)
    if (!found.count(rel)) problems.push_back("missing: " + rel);
  // Problems of the walk come first, so missing files are the first to fall off the list.
  if (problems.size() > 10) problems.resize(10);
  return fmt::format("{}", fmt::join(problems, "\n"));
}

}  // namespace zeva::test
