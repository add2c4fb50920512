// The Configuration Manager functions of Windows 8 and later that the WinMM
// service uses, found at run time: Windows 7 has neither, and Wine 8 has a
// CM_Register_Notification that ends the process when called. The service
// does without them where they are missing.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>

namespace winmm {

using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                                PHCMNOTIFICATION registration);
using InterfaceProperty = CONFIGRET(WINAPI*)(LPCWSTR deviceInterface, const DEVPROPKEY* key, DEVPROPTYPE* type,
                                             PBYTE buffer, PULONG bufferBytes, ULONG flags);

// CM_Register_Notification and CM_Get_Device_Interface_PropertyW, each
// nullptr where the system has none that works.
struct ConfigManager {
  RegisterNotification registerNotification;
  InterfaceProperty interfaceProperty;
};
ConfigManager configManager();

}  // namespace winmm
