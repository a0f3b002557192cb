/*
 * Gives COM a growable byte stream over a caller's vector, joins a thread to an apartment, and
 * turns HRESULTs into thrown failures. Reading, writing and seeking share one position, so a
 * caller that wrote the stream must seek back before reading it. Stream methods answer with
 * HRESULTs, while the apartment's constructor throws through the same check that callers use.
 */
#include "convert/com-win32.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "os/error.h"

namespace png2jpg {

HRESULT MemoryStream::QueryInterface(REFIID iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_ISequentialStream ||
      iid == IID_IStream) {
    *object = this;
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG MemoryStream::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&references_));
}

// Reaching zero deletes nothing: the count only answers COM's protocol, and the bytes stay the
// caller's.
ULONG MemoryStream::Release() {
  return static_cast<ULONG>(InterlockedDecrement(&references_));
}

HRESULT MemoryStream::Read(void* data, ULONG size, ULONG* got) {
  // Seek or SetSize can leave the position past the end; without this test the unsigned
  // subtraction would wrap to a huge count.
  const std::size_t left =
      position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  const auto count = static_cast<ULONG>(std::min<std::size_t>(size, left));
  if (count > 0) std::memcpy(data, &bytes_[position_], count);
  position_ += count;
  if (got != nullptr) *got = count;
  // A short read is S_FALSE, still a success code, so the caller must look at `got` to see the
  // end.
  return count == size ? S_OK : S_FALSE;
}

HRESULT MemoryStream::Write(const void* data, ULONG size, ULONG* put) {
  try {
    // Writing past the end fills the gap with zeros: with 10 bytes held and the position at 12,
    // writing 4 grows the vector to 16, and bytes 10 and 11 are zero.
    if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
  } catch (const std::bad_alloc&) {
    // Told to the caller, whose failure says it.
    return E_OUTOFMEMORY;
  }
  if (size > 0) std::memcpy(&bytes_[position_], data, size);
  position_ += size;
  if (put != nullptr) *put = size;
  return S_OK;
}

HRESULT MemoryStream::Seek(LARGE_INTEGER move, DWORD origin,
                           ULARGE_INTEGER* position) {
  std::int64_t from = 0;
  if (origin == STREAM_SEEK_CUR) {
    from = static_cast<std::int64_t>(position_);
  } else if (origin == STREAM_SEEK_END) {
    from = static_cast<std::int64_t>(bytes_.size());
  } else if (origin != STREAM_SEEK_SET) {
    return STG_E_INVALIDFUNCTION;
  }
  // Only a target before the start is refused; one past the end is kept, and nothing grows until a
  // write.
  if (from + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
  position_ = static_cast<std::size_t>(from + move.QuadPart);
  if (position != nullptr) position->QuadPart = position_;
  return S_OK;
}

HRESULT MemoryStream::SetSize(ULARGE_INTEGER size) {
  try {
    bytes_.resize(static_cast<std::size_t>(size.QuadPart));
  } catch (const std::bad_alloc&) {
    // Told to the caller, as in Write.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MemoryStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                             ULARGE_INTEGER*) {
  return E_NOTIMPL;
}

HRESULT MemoryStream::Commit(DWORD) { return S_OK; }

HRESULT MemoryStream::Revert() { return E_NOTIMPL; }

HRESULT MemoryStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT MemoryStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT MemoryStream::Stat(STATSTG* stat, DWORD) {
  *stat = STATSTG{};
  stat->type = STGTY_STREAM;
  stat->cbSize.QuadPart = bytes_.size();
  return S_OK;
}

HRESULT MemoryStream::Clone(IStream**) { return E_NOTIMPL; }

Apartment::Apartment(const std::string& path) {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread in a single-threaded apartment already: COM works from
  // either, and that one stays as it is.
  if (result == RPC_E_CHANGED_MODE) return;
  // S_FALSE, for a thread already initialised this way, passes as success and also needs its own
  // CoUninitialize, hence `joined_`.
  CheckResult(result, "CoInitializeEx", path);
  joined_ = true;
}

Apartment::~Apartment() {
  if (joined_) CoUninitialize();
}

std::error_code ErrorOfResult(HRESULT result) {
  // For example, 0x80070005 has the Win32 facility and becomes plain code 5, access denied; other
  // facilities keep the whole value.
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) {
    return {HRESULT_CODE(result), std::system_category()};
  }
  return {static_cast<int>(result), std::system_category()};
}

void CheckResult(HRESULT result, const char* call, const std::string& path) {
  if (result < 0) ThrowFailure(ErrorOfResult(result), call, path);
}

}  // namespace png2jpg
