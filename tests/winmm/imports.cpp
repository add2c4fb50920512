// For the Windows build: mingw-w64's headers have the service call WinMM
// through import table entries (__imp_NAME); these point them at the
// in-memory WinMM rather than at winmm.dll. Declared here without the
// headers, as the linker sees them.
#define VELLODAR_FAKE_IMPORT(name) \
  extern "C" void name();          \
  extern "C" void (*const __imp_##name)() = name;

VELLODAR_FAKE_IMPORT(midiOutGetNumDevs)
VELLODAR_FAKE_IMPORT(midiOutGetDevCapsW)
VELLODAR_FAKE_IMPORT(midiOutMessage)
VELLODAR_FAKE_IMPORT(midiOutOpen)
VELLODAR_FAKE_IMPORT(midiOutClose)
VELLODAR_FAKE_IMPORT(midiOutShortMsg)
VELLODAR_FAKE_IMPORT(midiOutPrepareHeader)
VELLODAR_FAKE_IMPORT(midiOutUnprepareHeader)
VELLODAR_FAKE_IMPORT(midiOutLongMsg)
VELLODAR_FAKE_IMPORT(midiOutReset)
VELLODAR_FAKE_IMPORT(midiOutGetID)
