// COM for the calling thread, for the Windows painter and picture decoders: WIC needs it, and
// pictures are decoded on workers that never set it up. A thread that already chose its apartment
// keeps it; one that had not gets a single-threaded apartment, the one a window thread needs later for
// its dialogs (WIC's objects are free-threaded either way), left again when the thread ends.
#pragma once

#include <objbase.h>

namespace zk {
namespace ui {

inline bool EnsureComOnThisThread() {
  struct Apartment {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~Apartment() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  };
  thread_local Apartment apartment;
  return SUCCEEDED(apartment.hr) || apartment.hr == RPC_E_CHANGED_MODE;
}

}  // namespace ui
}  // namespace zk
