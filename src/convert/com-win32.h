#pragma once

#include <objidl.h>
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

namespace png2jpg {

// What the codec of the Windows Imaging Component needs of COM: references
// released at the end of their scope, a stream in memory, the thread's
// apartment, and HRESULTs as failures.

/// One reference to a COM object, released at the end of its scope.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (object_ != nullptr) object_->Release();
  }
  T* operator->() const { return object_; }
  T* get() const { return object_; }
  /// Where a call puts the reference it gives; only of an empty one.
  T** put() { return &object_; }
  void** put_void() { return reinterpret_cast<void**>(&object_); }

 private:
  T* object_ = nullptr;
};

// COM's interfaces have no virtual destructor, as their objects end by
// Release; the warning is for classes deleted through their base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

/// A stream over bytes in memory, read, written (growing them) and sought
/// in. It lives on its user's stack, and the objects that hold it are
/// released before it ends: its count of references has nothing to free.
class MemoryStream final : public IStream {
 public:
  explicit MemoryStream(std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* got) override;
  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size,
                                  ULONG* put) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override;
  HRESULT STDMETHODCALLTYPE Revert() override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER,
                                       DWORD) override;
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER,
                                         DWORD) override;
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override;

 private:
  std::vector<unsigned char>& bytes_;
  std::size_t position_ = 0;
  LONG references_ = 1;
};

#pragma GCC diagnostic pop

/// Joins the thread to COM's multithreaded apartment while it lives,
/// unless the thread is in an apartment already.
class Apartment {
 public:
  explicit Apartment(const std::string& path);
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment();

 private:
  bool joined_ = false;
};

/// An HRESULT as the error it stands for: a Win32 code as that code.
std::error_code ErrorOfResult(HRESULT result);

/// Throws the failure of `call` on `path` where `result` is one.
void CheckResult(HRESULT result, const char* call, const std::string& path);

}  // namespace png2jpg
