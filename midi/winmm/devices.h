// The WinMM output devices as the bridge's destinations. A device number is
// only a place in today's list: numbers shift when devices come and go. So an
// endpoint stands for a device's identity (its device interface, its WinMM
// name and its place among devices sharing both), and is looked up afresh
// before a device is opened.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <optional>
#include <string>
#include <vector>

#include "midi/service.h"

namespace winmm {

struct Listed {
  MIDIEndpointRef endpoint;
  UINT number;              // the device number it has in this listing
  std::string name;         // szPname, which Windows cuts at 31 characters
  std::string displayName;  // the device interface's friendly name, else the name
};

// Lists the devices in device-number order. A device that cannot be read is
// left out.
std::vector<Listed> listDevices();

// The device number the endpoint's device has now, if it is still there.
std::optional<UINT> deviceNumber(MIDIEndpointRef endpoint);

// Whether the open handle is the endpoint's device: the check that closes
// the gap between looking a number up and opening it.
bool isDevice(HMIDIOUT handle, MIDIEndpointRef endpoint);

// The name the endpoint's device had when it was last listed.
std::string lastKnownName(MIDIEndpointRef endpoint);

}  // namespace winmm
