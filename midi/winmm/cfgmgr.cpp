// Finding the Configuration Manager's functions at run time.
#include "midi/winmm/cfgmgr.h"

namespace winmm {

ConfigManager configManager() {
  // Wine exports the names, some as stubs that abort: it is told apart by
  // the function its ntdll alone has.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) return {};
  // From the system folder only: the default search starts in the
  // program's own, where anyone may have put a DLL of that name.
  const HMODULE library = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return {};
  const auto find = [library](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); };
  return {reinterpret_cast<RegisterNotification>(find("CM_Register_Notification")),
          reinterpret_cast<InterfaceProperty>(find("CM_Get_Device_Interface_PropertyW"))};
}

}  // namespace winmm
