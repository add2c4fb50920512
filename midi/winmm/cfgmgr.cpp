// Finding the Configuration Manager's functions at run time.
#include "midi/winmm/cfgmgr.h"

namespace {

template <typename Function>
Function find(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

}  // namespace

namespace winmm {

ConfigManager configManager() {
  // Wine exports the names, some as stubs that abort: it is told apart by
  // the function its ntdll alone has.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) return {};
  const HMODULE library = LoadLibraryW(L"cfgmgr32.dll");
  if (library == nullptr) return {};
  return {find<RegisterNotification>(library, "CM_Register_Notification"),
          find<InterfaceProperty>(library, "CM_Get_Device_Interface_PropertyW")};
}

}  // namespace winmm
