/*
 * Reads a journal back for an undo in two stages. ReadJournal walks the records front to back,
 * checks each against its CRC-32, and builds the list of files whose writes began, noting just the
 * offset and size of each body of positions. ReadPositions and PositionReader later go back to
 * those extents and decode them, so the same journal has to stay readable and unchanged between
 * the stages. Decoder does the byte-level work for both, and damage found on the way is thrown
 * through ThrowDamage with the journal's path.
 */
#include "rewrite/journal.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/error.h"
#include "rewrite/rewrite.h"

namespace png2jpg {
namespace {

// Starts at 1 because an error code of value 0 means success.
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

// The category is static because an error code holds a pointer to it, which must stay valid while
// the exception travels.
[[noreturn]] void ThrowDamage(const File& file, Damage how) {
  static const JournalCategory category;
  ThrowFailure({static_cast<int>(how), category}, "read", file.path());
}

// Reads a body from its start; every read past its end or an overlong
// varint is a damaged journal.
class Decoder {
 public:
  // Keeps a view, not a copy: the bytes must outlive the decoder.
  Decoder(const File& file, std::string_view bytes)
      : file_(file), bytes_(bytes) {}

  bool AtEnd() const { return at_ == bytes_.size(); }

  // Where the varint at the start does not end within `bytes`: nullopt.
  static std::optional<std::uint64_t> TryVarint(std::string_view bytes,
                                                std::size_t& at) {
    // Example: 0xAC 0x02 gives 0x2C, then 2 << 7, together 44 + 256 = 300. Shifts run from 0 to
    // 63, so at most ten bytes are read.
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
    // Undoes the zigzag: the low bit becomes a mask of all zeros or all ones. So 4 gives 2, and 3
    // gives 1 ^ ~0 = -2. The negation is done unsigned, where wrapping is defined.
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
    // `at_` never passes the size, so this subtraction cannot wrap, while `at_ + size` could with
    // a huge length from a damaged varint.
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
  // Comes back shorter than asked where the file ends first, so callers compare sizes.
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

// Chains the checksum piece by piece, so memory stays at one piece whatever the length. Bytes past
// `length` are not looked at, and a length of 0 gives 0.
std::optional<std::uint32_t> CrcOfFile(File& file, std::uint64_t length) {
  std::uint32_t crc = 0;
  std::string piece(kPieceSize, '\0');
  for (std::uint64_t at = 0; at < length;) {
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(kPieceSize, length - at));
    if (ReadFull(file, at, piece.data(), size) < size) return std::nullopt;
    crc = Crc32(std::string_view(piece.data(), size), crc);
    at += size;
  }
  return crc;
}

std::vector<JournaledFile> ReadJournal(File& file) {
  const std::string header = ReadAt(file, 0, kJournalMagic.size() + 4);
  if (header.size() < kJournalMagic.size() + 4) {
    // Cut short in its header: a run stopped as it began, before any write.
    for (std::uint32_t version = 1; version <= kJournalVersion; ++version) {
      std::string whole(kJournalMagic);
      for (int i = 0; i < 4; ++i)
        whole += static_cast<char>(version >> (8 * i));
      // An empty file is a prefix of every header, so it reads as a run that began no files.
      if (whole.starts_with(header)) return {};
    }
    ThrowDamage(file, Damage::kNotAJournal);
  }
  if (!header.starts_with(kJournalMagic)) {
    ThrowDamage(file, Damage::kNotAJournal);
  }
  const std::uint64_t version =
      Decoder(file, header.substr(kJournalMagic.size())).Fixed(4);
  if (version < 1 || version > kJournalVersion) {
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
    // The frame is 11 bytes: the kind and the longest varint, ten bytes. Decoding starts past the
    // kind and leaves `at` where the body begins.
    std::size_t at = 1;
    const std::optional<std::uint64_t> size = Decoder::TryVarint(frame, at);
    if (!size) {
      // Cut short before its length ends: the last, torn.
      if (frame.size() < 11) break;
      // All ten length bytes were there and none ended the varint, so this is no torn end.
      ThrowDamage(file, Damage::kDamaged);
    }
    // For a body of 300 bytes the length takes two bytes, so `at` is 3 and the whole record 3 +
    // 300 + 4 = 307.
    const std::uint64_t whole = at + *size + 4;
    if (whole > length - offset) break;  // cut short: the last, torn
    const std::string record =
        ReadAt(file, offset, static_cast<std::size_t>(whole));
    const std::string_view framed(record.data(), record.size() - 4);
    if (Crc32(framed) !=
        Decoder(file, std::string_view(record).substr(record.size() - 4))
            .Fixed(4)) {
      // A bad checksum is forgiven only in a record that ends exactly where the journal does; the
      // files gathered before it are still returned.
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
      // Checked before the cast, so that no value outside the three forms gets into a TextForm. A
      // number begun twice is damage too, since later records could not tell the two apart.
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
      // The size before the push is the new entry's index. `files` and `writing` grow together, so
      // one index serves both.
      index.emplace(number, files.size());
      files.push_back(std::move(begun));
      writing.push_back(version == 1);
    } else if (kind == RecordKind::kCreated && version != 1) {
      // Written whole before it was told of.
      if (known != index.end()) ThrowDamage(file, Damage::kDamaged);
      index.emplace(number, files.size());
      files.push_back(CreatedOf(number, decoder));
      writing.push_back(true);
    } else if (known == index.end()) {
      ThrowDamage(file, Damage::kDamaged);
    } else if (kind == RecordKind::kPositions) {
      // Kept as an extent and not decoded here, so a malformed list of positions shows up only
      // when it is read.
      files[known->second].positions.push_back(
          {offset + at, static_cast<std::size_t>(*size)});
    } else if (kind == RecordKind::kDone) {
      files[known->second].modified_after = decoder.Signed();
    } else if (kind == RecordKind::kWriting && version != 1) {
      writing[known->second] = true;
    } else if (kind == RecordKind::kUnwritten && version >= 3) {
      // The later record wins: a file told as writing and then as unwritten is left out of the
      // result.
      writing[known->second] = false;
    } else {
      // Reached by a known number with an unknown kind, or with one its version lacks, such as
      // kind 6 in version 2.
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
  // The file's number is skipped, as the extent already belongs to a file.
  decoder.Varint();
  const std::uint64_t count = decoder.Varint();
  ChangedPosition changed;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Example: 8007 is a distance of 1000 and letters 7; a following 164 adds 20, giving position
    // 1020 with letters 4.
    const std::uint64_t value = decoder.Varint();
    changed.position += value >> 3;
    changed.letters = static_cast<std::uint8_t>(value & 7);
    each(changed);
  }
  // Found after the calls: `each` may have run for many positions before a failure is thrown.
  if (!decoder.AtEnd()) ThrowDamage(file, Damage::kDamaged);
}

std::optional<ChangedPosition> PositionReader::Next() {
  // A loop, not a single test, so that records with a count of 0 are passed over.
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
    // Distances start again from 0 in each record, so nothing carries over from the one before.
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
  // `extent_` is already one past the record being read, so this fills its slot. Empty records
  // skipped on the way get the same value: firsts 100, none, 900 become {100, 900, 900}, still
  // sorted for Back. A record read again after Back changes nothing.
  if (firsts_.size() < extent_) firsts_.resize(extent_, last_.position);
  return last_;
}

// Lands on the start of a record, so Next may first return positions below `position`. With firsts
// {100, 900, 1500} and 1000, it resumes at the record that starts with 900; with 50, at the first
// record.
void PositionReader::Back(std::uint64_t position) {
  if (firsts_.empty() || position > last_.position) return;
  // The last record read whose first position is not past it.
  const auto from = std::upper_bound(firsts_.begin(), firsts_.end(), position);
  extent_ = from == firsts_.begin()
                ? 0
                : static_cast<std::size_t>(from - firsts_.begin()) - 1;
  // Makes Next load the record at `extent_` afresh.
  left_ = 0;
  last_ = {};
}

}  // namespace png2jpg
