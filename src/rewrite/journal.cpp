#include "rewrite/journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "os/dir.h"
#include "os/error.h"
#include "rewrite/form.h"

namespace png2jpg {
namespace {

enum class Damage { kNotAJournal = 1, kVersion, kDamaged };

class JournalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "journal"; }
  std::string message(int condition) const override {
    switch (static_cast<Damage>(condition)) {
      case Damage::kNotAJournal:
        return "not a journal of this program";
      case Damage::kVersion:
        return "a journal of another version";
      case Damage::kDamaged:
        return "journal damaged";
    }
    return "journal damaged";
  }
};

[[noreturn]] void ThrowDamage(const File& file, Damage how) {
  static const JournalCategory category;
  ThrowFailure({static_cast<int>(how), category}, "read", file.path());
}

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

// Reads a body from its start; every read past its end or an overlong
// varint is a damaged journal.
class Decoder {
 public:
  Decoder(const File& file, std::string_view bytes)
      : file_(file), bytes_(bytes) {}

  bool AtEnd() const { return at_ == bytes_.size(); }

  // Where the varint at the start does not end within `bytes`: nullopt.
  static std::optional<std::uint64_t> TryVarint(std::string_view bytes,
                                                std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) return std::nullopt;
      const auto byte = static_cast<std::uint8_t>(bytes[at++]);
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::uint64_t Varint() {
    const std::optional<std::uint64_t> value = TryVarint(bytes_, at_);
    if (!value) ThrowDamage(file_, Damage::kDamaged);
    return *value;
  }
  std::int64_t Signed() {
    const std::uint64_t value = Varint();
    return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
  }
  std::uint64_t Fixed(std::size_t bytes) {
    const std::string_view got = Take(bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value |= std::uint64_t{static_cast<std::uint8_t>(got[i])} << (8 * i);
    }
    return value;
  }
  std::string_view Take(std::size_t size) {
    if (size > bytes_.size() - at_) ThrowDamage(file_, Damage::kDamaged);
    const std::string_view got = bytes_.substr(at_, size);
    at_ += size;
    return got;
  }

 private:
  const File& file_;
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::string ReadAt(File& file, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  bytes.resize(ReadFull(file, offset, bytes.data(), size));
  return bytes;
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes) {
  static const CrcTables tables = MakeCrcTables();
  std::uint32_t crc = 0xFFFFFFFFu;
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

std::vector<JournaledFile> ReadJournal(File& file) {
  const std::string header = ReadAt(file, 0, kJournalMagic.size() + 4);
  if (header.size() < kJournalMagic.size() + 4) {
    // Cut short in its header: a run stopped as it began, before any write.
    std::string whole(kJournalMagic);
    PutFixed(whole, kJournalVersion, 4);
    if (whole.starts_with(header)) return {};
    ThrowDamage(file, Damage::kNotAJournal);
  }
  if (!header.starts_with(kJournalMagic)) {
    ThrowDamage(file, Damage::kNotAJournal);
  }
  const std::uint64_t version =
      Decoder(file, header.substr(kJournalMagic.size())).Fixed(4);
  if (version != kJournalVersion && version != 1) {
    ThrowDamage(file, Damage::kVersion);
  }
  const std::uint64_t length = file.Length();
  std::vector<JournaledFile> files;
  // Which of `files` each number is, and whether its writes began (in
  // version 1, every file's may have).
  std::unordered_map<std::uint64_t, std::size_t> index;
  std::vector<bool> writing;
  std::uint64_t offset = header.size();
  while (offset < length) {
    // The kind and the length first, then the whole record.
    const std::string frame = ReadAt(file, offset, 11);
    std::size_t at = 1;
    const std::optional<std::uint64_t> size = Decoder::TryVarint(frame, at);
    if (!size) {
      // Cut short before its length ends: the last, torn.
      if (frame.size() < 11) break;
      ThrowDamage(file, Damage::kDamaged);
    }
    const std::uint64_t whole = at + *size + 4;
    if (whole > length - offset) break;  // cut short: the last, torn
    const std::string record =
        ReadAt(file, offset, static_cast<std::size_t>(whole));
    const std::string_view framed(record.data(), record.size() - 4);
    if (Crc32(framed) !=
        Decoder(file, std::string_view(record).substr(record.size() - 4))
            .Fixed(4)) {
      if (offset + whole == length) break;  // the last, torn
      ThrowDamage(file, Damage::kDamaged);
    }
    const std::string_view body = framed.substr(at);
    Decoder decoder(file, body);
    const std::uint64_t number = decoder.Varint();
    const auto kind = static_cast<RecordKind>(record[0]);
    const auto known = index.find(number);
    if (kind == RecordKind::kFile) {
      JournaledFile begun;
      begun.number = number;
      const std::uint64_t form = decoder.Varint();
      if (form > 2 || known != index.end()) {
        ThrowDamage(file, Damage::kDamaged);
      }
      begun.form = static_cast<TextForm>(form);
      begun.letter_case = decoder.Varint() == 0 ? Case::kExact : Case::kAny;
      begun.id.device = decoder.Fixed(8);
      begun.id.object = decoder.Fixed(8);
      begun.length = decoder.Varint();
      begun.modified_before = decoder.Signed();
      begun.path =
          std::string(decoder.Take(static_cast<std::size_t>(decoder.Varint())));
      index.emplace(number, files.size());
      files.push_back(std::move(begun));
      writing.push_back(version == 1);
    } else if (known == index.end()) {
      ThrowDamage(file, Damage::kDamaged);
    } else if (kind == RecordKind::kPositions) {
      files[known->second].positions.push_back(
          {offset + at, static_cast<std::size_t>(*size)});
    } else if (kind == RecordKind::kDone) {
      files[known->second].modified_after = decoder.Signed();
    } else if (kind == RecordKind::kWriting && version != 1) {
      writing[known->second] = true;
    } else {
      ThrowDamage(file, Damage::kDamaged);
    }
    offset += whole;
  }
  // A file whose writes never began is as it was.
  std::vector<JournaledFile> written;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (writing[i]) written.push_back(std::move(files[i]));
  }
  return written;
}

void ReadPositions(File& file, const JournaledFile::Extent& extent,
                   const std::function<void(const ChangedPosition&)>& each) {
  const std::string body = ReadAt(file, extent.offset, extent.size);
  if (body.size() != extent.size) ThrowDamage(file, Damage::kDamaged);
  Decoder decoder(file, body);
  decoder.Varint();
  const std::uint64_t count = decoder.Varint();
  ChangedPosition changed;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t value = decoder.Varint();
    changed.position += value >> 3;
    changed.letters = static_cast<std::uint8_t>(value & 7);
    each(changed);
  }
  if (!decoder.AtEnd()) ThrowDamage(file, Damage::kDamaged);
}

std::optional<ChangedPosition> PositionReader::Next() {
  while (left_ == 0) {
    if (extent_ == file_.positions.size()) return std::nullopt;
    const JournaledFile::Extent& extent = file_.positions[extent_];
    body_ = ReadAt(journal_, extent.offset, extent.size);
    if (body_.size() != extent.size) ThrowDamage(journal_, Damage::kDamaged);
    at_ = 0;
    const std::optional<std::uint64_t> number = Decoder::TryVarint(body_, at_);
    const std::optional<std::uint64_t> count = Decoder::TryVarint(body_, at_);
    if (!number || !count) ThrowDamage(journal_, Damage::kDamaged);
    left_ = *count;
    last_ = {};
    ++extent_;
  }
  const std::optional<std::uint64_t> value = Decoder::TryVarint(body_, at_);
  if (!value) ThrowDamage(journal_, Damage::kDamaged);
  --left_;
  if (left_ == 0 && at_ != body_.size())
    ThrowDamage(journal_, Damage::kDamaged);
  last_.position += *value >> 3;
  last_.letters = static_cast<std::uint8_t>(*value & 7);
  if (firsts_.size() < extent_) firsts_.resize(extent_, last_.position);
  return last_;
}

void PositionReader::Back(std::uint64_t position) {
  if (firsts_.empty() || position > last_.position) return;
  // The last record read whose first position is not past it.
  const auto from = std::upper_bound(firsts_.begin(), firsts_.end(), position);
  extent_ = from == firsts_.begin()
                ? 0
                : static_cast<std::size_t>(from - firsts_.begin()) - 1;
  left_ = 0;
  last_ = {};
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
  const std::lock_guard lock(mutex_);
  return files_++;
}

void Journal::AppendLocked(std::string_view records) {
  for (std::size_t done = 0; done < records.size();) {
    done += file_->WriteAt(end_ + done, records.data() + done,
                           records.size() - done);
  }
  end_ += records.size();
}

void Journal::Append(std::string_view records) {
  const std::lock_guard lock(mutex_);
  AppendLocked(records);
}

void Journal::AppendSynced(std::string_view records) {
  std::unique_lock lock(mutex_);
  AppendLocked(records);
  const std::uint64_t wanted = end_;
  if (failed_) std::rethrow_exception(failed_);
  if (synced_ >= wanted) return;
  // Not under the lock: the syncs of threads that ask at once are served
  // by the same commits of the file system, and others append meanwhile.
  lock.unlock();
  try {
    file_->Sync();
  } catch (...) {
    // Kept for every later call, then thrown on.
    const std::lock_guard relock(mutex_);
    failed_ = std::current_exception();
    throw;
  }
  lock.lock();
  // A sync of another thread that failed meanwhile may have been told the
  // failure of these records' writeback in their place.
  if (failed_) std::rethrow_exception(failed_);
  synced_ = std::max(synced_, wanted);
}

void Journal::Close() {
  const std::lock_guard lock(mutex_);
  file_->Sync();
  file_->Close();
}

void FileJournal::Begin(TextForm form, Case letter_case, std::uint64_t length) {
  JournaledFile begun;
  begun.number = journal_->Number();
  begun.form = form;
  begun.letter_case = letter_case;
  begun.id = file_.Id();
  begun.length = length;
  begun.modified_before = file_.ModifiedTime();
  begun.path = AbsolutePath(file_.path());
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

void FileJournal::BeforeWrites() {
  if (journal_ == nullptr || !begun_) return;
  EndPositions();
  std::string body;
  PutVarint(body, number_);
  records_ += EncodeRecord(RecordKind::kWriting, body);
  journal_->AppendSynced(records_);
  records_.clear();
}

void FileJournal::Done(File& file) {
  if (journal_ == nullptr || !begun_) return;
  journal_->Append(EncodeRecord(RecordKind::kDone,
                                EncodeDoneBody(number_, file.ModifiedTime())));
}

}  // namespace png2jpg
