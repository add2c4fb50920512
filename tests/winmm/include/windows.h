// Test-only declarations, from Microsoft's public Win32 documentation: the
// base types and the event functions the WinMM service uses.
#pragma once

#include <cstdint>

#define WINAPI
#define CALLBACK
#define FALSE 0
#define TRUE 1

typedef int BOOL;
typedef unsigned char BYTE;
typedef BYTE* PBYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uint32_t UINT;
typedef std::uint32_t ULONG;
typedef ULONG* PULONG;
typedef std::uintptr_t UINT_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef char* LPSTR;
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef void* PVOID;
typedef void* HANDLE;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

#define ERROR_SUCCESS 0
#define WAIT_OBJECT_0 0x00000000
#define WAIT_TIMEOUT 0x00000102

extern "C" {
HANDLE WINAPI CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI CloseHandle(HANDLE hObject);
}
