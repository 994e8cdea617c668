// The test-side controls of the fake camera SDK library, looked up by name in the loaded library
// next to the SDK's own entry points.
//
// Scenario text, one statement a line ('#' starts a comment, "..." quotes a text, numbers are
// decimal or 0x-hexadecimal, possibly negative):
//   camera <product> [<serial>]          a connected camera, in enumeration order
//   device <model> <firmware> <extra>    the device information texts
//   lens <name> <mf> <zoom>              the lens information (no lens line: the read fails)
//   value <setting> <n>                  wb aperture shutter bulb ae iso bias zoom priority bulbcap
//                                        mode, or a generic API code such as 0x2208
//   choices <setting> <a,b,c>            wb aperture shutter ae iso bias, 0x2185, 0x218F, or 0x4055
//                                        (the battery's eight raw values)
//   focuscaps <inf> <mod> <overInf> <overMod> <depth> <minStep>
//   picture <format> <name> <size>       a picture waits in the camera's buffer now ("" no name)
//   frame                                a live-view frame waits in the buffer now
//   shot <format> <name> <size>          what the next good shutter release puts in the buffer
//   release-status <n>                   the status a release reports (0: no picture taken)
//   fail <key> <err> [<times>|always] [result <r>]
//                                        the next matching calls answer r (default -1) and leave
//                                        err for XSDK_GetErrorNumber; a key is a call name, or
//                                        XSDK_SetProp/XSDK_GetProp/XSDK_CapProp with "/" + API code
//   unplug                               the cameras leave; every call on their handles fails
//                                        with 0x2001 (communication error)
// While live view runs, a reading of an empty buffer finds a new frame in it.
//
// Environment: KV_FAKE_XSDK_SCENARIO names a scenario file read by XSDK_Init; KV_FAKE_XSDK_LOG
// names a file that gets one line per call (thread id, thread name, call).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Replaces the world with an empty one (reset) or adds the statements to it; -1 with a message
// for a line that does not parse.
using fakexsdk_reset_t = void (*)();
using fakexsdk_command_t = int (*)(const char* text, char* err, size_t errsize);
// One line per SDK call since the last clear: "<thread id>\t<thread name>\t<call> -> <result>".
using fakexsdk_log_text_t = const char* (*)();
using fakexsdk_clear_log_t = void (*)();
// Calls made with a handle that is not open; one line each.
using fakexsdk_violations_t = const char* (*)();
// A setting's current value (names as for "value"), or "buffer" (images waiting), "liveview",
// "open" (handles open), "media".
using fakexsdk_value_t = int64_t (*)(const char* name);
}
