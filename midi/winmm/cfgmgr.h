// Configuration Manager functions of Windows 8 and later that mingw-w64's
// cfgmgr32.h (version 10) does not declare, declared as Microsoft documents
// them; cfgmgr32.dll exports them.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>

extern "C" {
CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                          PHCMNOTIFICATION pNotifyContext);
CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey,
                                                   DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                                   PULONG PropertyBufferSize, ULONG ulFlags);
}
