#include "rewrite/journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "os/dir.h"
#include "os/error.h"
#include "rewrite/form.h"

namespace png2jpg {
namespace {

// The tables of a CRC-32 eight bytes at a time: table[0] is the usual one,
// byte by byte; table[k][i] is the CRC of byte i followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    }
    tables[0][i] = value;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < tables.size(); ++k) {
      const std::uint32_t before = tables[k - 1][i];
      tables[k][i] = tables[0][before & 0xFF] ^ (before >> 8);
    }
  }
  return tables;
}

std::uint32_t Load32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
}

void PutVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void PutSigned(std::string& out, std::int64_t value) {
  PutVarint(out, (static_cast<std::uint64_t>(value) << 1) ^
                     static_cast<std::uint64_t>(value >> 63));
}

void PutFixed(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i));
  }
}
}  // namespace

std::uint32_t Crc32(std::string_view bytes, std::uint32_t after) {
  static const CrcTables tables = MakeCrcTables();
  std::uint32_t crc = after ^ 0xFFFFFFFFu;
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 8; left -= 8, at += 8) {
    const std::uint32_t low = crc ^ Load32(at);
    const std::uint32_t high = Load32(at + 4);
    crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^
          tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24] ^
          tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^
          tables[1][(high >> 16) & 0xFF] ^ tables[0][high >> 24];
  }
  for (; left > 0; --left, ++at) {
    crc = tables[0][(crc ^ *at) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string EncodeRecord(RecordKind kind, std::string_view body) {
  std::string record(1, static_cast<char>(kind));
  PutVarint(record, body.size());
  record += body;
  PutFixed(record, Crc32(record), 4);
  return record;
}

std::string EncodeFileBody(const JournaledFile& file) {
  std::string body;
  PutVarint(body, file.number);
  PutVarint(body, static_cast<std::uint64_t>(file.form));
  PutVarint(body, file.letter_case == Case::kExact ? 0 : 1);
  PutFixed(body, file.id.device, 8);
  PutFixed(body, file.id.object, 8);
  PutVarint(body, file.length);
  PutSigned(body, file.modified_before);
  PutVarint(body, file.path.size());
  body += file.path;
  return body;
}

std::string EncodePositionsBody(std::uint64_t number,
                                std::span<const ChangedPosition> changed) {
  std::string body;
  // Most occurrences of a dense piece lie a few bytes apart: 1 byte each.
  body.reserve(20 + 2 * changed.size());
  PutVarint(body, number);
  PutVarint(body, changed.size());
  std::uint64_t before = 0;
  for (const ChangedPosition& one : changed) {
    PutVarint(body, (one.position - before) << 3 | (one.letters & 7));
    before = one.position;
  }
  return body;
}

std::string EncodeDoneBody(std::uint64_t number, std::int64_t modified) {
  std::string body;
  PutVarint(body, number);
  PutSigned(body, modified);
  return body;
}

std::uint8_t LettersOf(std::string_view bytes, std::string_view pattern) {
  std::uint8_t letters = 0;
  std::uint8_t bit = 1;
  for (std::size_t i = 0; i < pattern.size() && i < bytes.size(); ++i) {
    if (pattern[i] < 'a' || pattern[i] > 'z') continue;
    if ((bytes[i] & 0x20) == 0) letters |= bit;
    bit = static_cast<std::uint8_t>(bit << 1);
  }
  return letters;
}

Journal::Journal(const std::string& path) : file_(OpenOrCreate(path)) {
  id_ = file_->Id();
  // Another run's journal is never written over: it may be the only way
  // back from that run.
  if (file_->Length() != 0) {
    ThrowFailure(std::make_error_code(std::errc::file_exists), "open", path);
  }
  std::string header(kJournalMagic);
  PutFixed(header, kJournalVersion, 4);
  Append(header);
  // Its name too is kept for good before any file is written.
  SyncNameOf(path);
}

std::uint64_t Journal::Number() {
  return files_.fetch_add(1, std::memory_order_relaxed);
}

void Journal::AppendLocked(std::string_view records) {
  for (std::size_t done = 0; done < records.size();) {
    done += file_->WriteAt(end_ + done, records.data() + done,
                           records.size() - done);
  }
  end_ += records.size();
}

std::uint64_t Journal::Append(std::string_view records) {
  const std::lock_guard lock(mutex_);
  AppendLocked(records);
  return end_;
}

void Journal::SyncUpTo(std::uint64_t end) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A sync of another thread that failed may have been told the failure
    // of these records' writeback in their place.
    if (failed_) std::rethrow_exception(failed_);
    if (synced_ >= end) return;
    if (!syncing_) break;
    synced_now_.wait(lock);
  }
  // Everything appended so far: the threads that wait meanwhile are
  // covered by the next sync, one for them all.
  const std::uint64_t covered = end_;
  syncing_ = true;
  // Not under the lock: others append meanwhile.
  lock.unlock();
  try {
    file_->Sync();
  } catch (...) {
    // Kept for every later call, then thrown on.
    lock.lock();
    failed_ = std::current_exception();
    syncing_ = false;
    synced_now_.notify_all();
    throw;
  }
  lock.lock();
  syncing_ = false;
  synced_ = std::max(synced_, covered);
  synced_now_.notify_all();
}

void Journal::AppendSynced(std::string_view records) {
  SyncUpTo(Append(records));
}

void Journal::Close() {
  const std::lock_guard lock(mutex_);
  file_->Sync();
  file_->Close();
}

void Journal::Created(File& created, const std::string& path) {
  const std::uint64_t length = created.Length();
  const std::optional<std::uint32_t> crc = CrcOfFile(created, length);
  if (!crc)
    ThrowFailure(std::make_error_code(std::errc::io_error), "read", path);
  const ObjectId id = created.Id();
  std::string body;
  PutVarint(body, Number());
  PutFixed(body, id.device, 8);
  PutFixed(body, id.object, 8);
  PutVarint(body, length);
  PutFixed(body, *crc, 4);
  PutVarint(body, path.size());
  body += path;
  AppendSynced(EncodeRecord(RecordKind::kCreated, body));
}

void FileJournal::Begin(TextForm form, Case letter_case, std::uint64_t length) {
  JournaledFile begun;
  begun.number = journal_->Number();
  begun.form = form;
  begun.letter_case = letter_case;
  begun.id = file_.Id();
  begun.length = length;
  begun.modified_before = file_.ModifiedTime();
  begun.path = batch_ != nullptr ? batch_->AbsolutePathOf(file_.path())
                                 : AbsolutePath(file_.path());
  records_ = EncodeRecord(RecordKind::kFile, EncodeFileBody(begun));
  number_ = begun.number;
  begun_ = true;
}

void FileJournal::Found(TextForm form, Case letter_case, std::uint64_t length,
                        std::span<const char> window, std::uint64_t offset,
                        std::span<const std::size_t> found) {
  if (journal_ == nullptr || found.empty()) return;
  if (!begun_) Begin(form, letter_case, length);
  const std::string_view pattern = FormOf(form).occurrence;
  // In exact case every occurrence is lower-case.
  const bool exact = letter_case == Case::kExact;
  // Encoded a run at a time into a buffer of its own, then appended: a
  // dense piece has tens of thousands.
  constexpr std::size_t kRun = 512;
  constexpr std::size_t kMostVarint = 10;
  char encoded[kRun * kMostVarint];
  for (std::size_t begin = 0; begin < found.size(); begin += kRun) {
    char* put = encoded;
    for (const std::size_t at :
         found.subspan(begin, std::min(kRun, found.size() - begin))) {
      const std::uint8_t letters =
          exact ? 0 : LettersOf({window.data() + at, pattern.size()}, pattern);
      std::uint64_t value = (offset + at - last_) << 3 | letters;
      for (; value >= 0x80; value >>= 7) {
        *put++ = static_cast<char>((value & 0x7F) | 0x80);
      }
      *put++ = static_cast<char>(value);
      last_ = offset + at;
    }
    deltas_.append(encoded, static_cast<std::size_t>(put - encoded));
  }
  count_ += found.size();
  if (records_.size() + deltas_.size() >= kBatch) {
    EndPositions();
    journal_->Append(records_);
    records_.clear();
  }
}

void FileJournal::EndPositions() {
  if (count_ == 0) return;
  std::string body;
  body.reserve(20 + deltas_.size());
  PutVarint(body, number_);
  PutVarint(body, count_);
  body += deltas_;
  records_ += EncodeRecord(RecordKind::kPositions, body);
  deltas_.clear();
  count_ = 0;
  last_ = 0;
}

std::string FileJournal::Ending() {
  EndPositions();
  std::string body;
  PutVarint(body, number_);
  std::string ending = std::move(records_);
  records_.clear();
  ending += EncodeRecord(RecordKind::kWriting, body);
  return ending;
}

void FileJournal::Ready() {
  if (journal_ == nullptr || !begun_ || batch_ == nullptr || ready_) return;
  batch_->Add(Ending());
  ready_ = true;
}

void FileJournal::BeforeWrites() {
  if (journal_ == nullptr || !begun_) return;
  if (batch_ == nullptr) {
    journal_->AppendSynced(Ending());
    return;
  }
  Ready();
  // Once for the batch: for the files after the first, at once.
  batch_->Sync();
}

void FileJournal::Written(File& file) {
  if (journal_ == nullptr || !begun_) return;
  std::string done = EncodeRecord(RecordKind::kDone,
                                  EncodeDoneBody(number_, file.ModifiedTime()));
  if (batch_ == nullptr) {
    records_ = std::move(done);
  } else {
    batch_->AddLater(done);
  }
}

void FileJournal::BeforeSync() {
  if (journal_ == nullptr) return;
  if (batch_ != nullptr) {
    batch_->Append();
  } else if (!records_.empty()) {
    journal_->Append(records_);
    records_.clear();
  }
}

void FileJournal::Unwritten() {
  if (journal_ == nullptr || !ready_) return;
  std::string body;
  PutVarint(body, number_);
  // Through the batch, after its writes-begin record, wherever that is.
  batch_->Add(EncodeRecord(RecordKind::kUnwritten, body));
}

void JournalBatch::Append() {
  if (journal_ == nullptr) return;
  if (!records_.empty()) {
    records_ += later_;
    end_ = journal_->Append(records_);
  } else if (!later_.empty()) {
    journal_->Append(later_);
  }
  records_.clear();
  later_.clear();
}

void JournalBatch::Sync() {
  if (journal_ == nullptr) return;
  // The files after the first of a group find their records synced: the
  // journal is not asked again.
  if (!records_.empty()) Append();
  if (synced_ >= end_) return;
  journal_->SyncUpTo(end_);
  synced_ = end_;
}

std::string JournalBatch::AbsolutePathOf(const std::string& path) {
  const std::size_t cut = path.find_last_of(PathSeparators());
  if (cut == std::string::npos) return AbsolutePath(path);
  // With its separator: "/" and "C:\" stay the roots they are.
  std::string folder = path.substr(0, cut + 1);
  if (folder != folder_) {
    absolute_folder_ = AbsolutePath(folder);
    folder_ = std::move(folder);
  }
  std::optional<std::string> absolute =
      AbsolutePathIn(absolute_folder_, path.substr(cut + 1));
  // Too long for the system, the file's own fails as it would anyway.
  return absolute ? *std::move(absolute) : AbsolutePath(path);
}

}  // namespace png2jpg
