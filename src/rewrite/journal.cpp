#include "rewrite/journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "os/error.h"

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

std::array<std::uint32_t, 256> CrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    }
    table[i] = value;
  }
  return table;
}

std::uint32_t Crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = CrcTable();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    crc = table[(crc ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

// The CRC-32 of bytes that follow those whose CRC-32 is `before`.
std::uint32_t Crc32After(std::uint32_t before, std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = CrcTable();
  std::uint32_t crc = before ^ 0xFFFFFFFFu;
  for (const char byte : bytes) {
    crc = table[(crc ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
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

// The body of a record of a file created, past its number.
JournaledFile CreatedOf(std::uint64_t number, Decoder& decoder) {
  JournaledFile created;
  created.number = number;
  created.id.device = decoder.Fixed(8);
  created.id.object = decoder.Fixed(8);
  created.length = decoder.Varint();
  created.created_crc = static_cast<std::uint32_t>(decoder.Fixed(4));
  created.path =
      std::string(decoder.Take(static_cast<std::size_t>(decoder.Varint())));
  return created;
}

}  // namespace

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
  if (header.size() < kJournalMagic.size() + 4 ||
      !header.starts_with(kJournalMagic)) {
    ThrowDamage(file, Damage::kNotAJournal);
  }
  if (Decoder(file, header.substr(kJournalMagic.size())).Fixed(4) !=
      kJournalVersion) {
    ThrowDamage(file, Damage::kVersion);
  }
  const std::uint64_t length = file.Length();
  std::vector<JournaledFile> files;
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
    if (kind == RecordKind::kFile) {
      JournaledFile begun;
      begun.number = number;
      const std::uint64_t form = decoder.Varint();
      if (form > 2 || number != files.size()) {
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
      files.push_back(std::move(begun));
    } else if (kind == RecordKind::kCreated) {
      if (number != files.size()) ThrowDamage(file, Damage::kDamaged);
      files.push_back(CreatedOf(number, decoder));
    } else if (number >= files.size()) {
      ThrowDamage(file, Damage::kDamaged);
    } else if (kind == RecordKind::kPositions) {
      // Below files.size(), so it fits.
      files[static_cast<std::size_t>(number)].positions.push_back(
          {offset + at, static_cast<std::size_t>(*size)});
    } else if (kind == RecordKind::kDone) {
      files[static_cast<std::size_t>(number)].modified_after = decoder.Signed();
    } else {
      ThrowDamage(file, Damage::kDamaged);
    }
    offset += whole;
  }
  return files;
}

std::optional<std::uint32_t> CrcOfFile(File& file, std::uint64_t length) {
  std::uint32_t crc = 0;
  std::string piece(kPieceSize, '\0');
  for (std::uint64_t at = 0; at < length;) {
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(kPieceSize, length - at));
    if (ReadFull(file, at, piece.data(), size) < size) return std::nullopt;
    crc = Crc32After(crc, std::string_view(piece.data(), size));
    at += size;
  }
  return crc;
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

Journal::Journal(const std::string& path) : file_(OpenOrCreate(path)) {
  id_ = file_->Id();
  // Another run's journal is never written over: it may be the only way
  // back from that run.
  if (file_->Length() != 0) {
    ThrowFailure(std::make_error_code(std::errc::file_exists), "open", path);
  }
  std::string header(kJournalMagic);
  PutFixed(header, kJournalVersion, 4);
  const std::lock_guard lock(mutex_);
  Append(RecordKind{}, header);
}

void Journal::Append(RecordKind kind, std::string_view body) {
  const std::string record =
      kind == RecordKind{} ? std::string(body) : EncodeRecord(kind, body);
  for (std::size_t done = 0; done < record.size();) {
    done +=
        file_->WriteAt(end_ + done, record.data() + done, record.size() - done);
  }
  end_ += record.size();
}

std::uint64_t Journal::Begin(JournaledFile file) {
  const std::lock_guard lock(mutex_);
  file.number = files_++;
  Append(RecordKind::kFile, EncodeFileBody(file));
  return file.number;
}

void Journal::Positions(std::uint64_t number,
                        std::span<const ChangedPosition> changed) {
  const std::string body = EncodePositionsBody(number, changed);
  const std::lock_guard lock(mutex_);
  Append(RecordKind::kPositions, body);
  file_->Sync();
}

void Journal::Done(std::uint64_t number, std::int64_t modified) {
  const std::string body = EncodeDoneBody(number, modified);
  const std::lock_guard lock(mutex_);
  Append(RecordKind::kDone, body);
}

void Journal::Created(File& created, const std::string& path) {
  const std::uint64_t length = created.Length();
  const std::optional<std::uint32_t> crc = CrcOfFile(created, length);
  if (!crc)
    ThrowFailure(std::make_error_code(std::errc::io_error), "read", path);
  const ObjectId id = created.Id();
  const std::lock_guard lock(mutex_);
  std::string body;
  PutVarint(body, files_++);
  PutFixed(body, id.device, 8);
  PutFixed(body, id.object, 8);
  PutVarint(body, length);
  PutFixed(body, *crc, 4);
  PutVarint(body, path.size());
  body += path;
  Append(RecordKind::kCreated, body);
  file_->Sync();
}

void Journal::Close() {
  const std::lock_guard lock(mutex_);
  file_->Sync();
  file_->Close();
}

}  // namespace png2jpg
