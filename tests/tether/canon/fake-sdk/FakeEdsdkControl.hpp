// The test-side controls of the fake camera SDK library, looked up by name in the loaded library
// next to the SDK's own entry points.
//
// Scenario text, one statement a line ('#' starts a comment, "..." quotes a text, numbers are
// decimal or 0x-hexadecimal):
//   camera <port> <description>        a connected camera; the lines below it describe it
//   text <property> <text>             a text property (product name, body id, lens name)
//   prop <property> <value> [<a,b,c>]  a number property and the values the camera allows
//   picture <name> <size>              the next shutter release makes this picture
//   propertyEvents on|off              a write the camera accepts is reported back as an event
//   fail <key> <code> [<times>|always] the next matching calls answer the code
//   on <key> [<nth>] <action>          after the nth matching call (default 1st), run the action
// A key is an entry point's name, optionally narrowed by its first arguments: EdsSendCommand/4/3
// (command, parameter), EdsGetPropertyData/0x500 (property), EdsDownload.
// Actions: "picture <name> <size>" (a new picture waits for transfer), "property <id>" (a change
// report), "state <event> [<param>]", "set <property> <value>" (a change on the body, reported),
// "fail <key> <code> [<times>|always]" (arms a fault), "unplug" (shut-down event; the camera answers every later call with 0xC1 and leaves the list).
//
// Environment: KV_FAKE_EDSDK_SCENARIO names a scenario file read when the SDK is initialised;
// KV_FAKE_EDSDK_LOG names a file that gets one line per call (thread id, thread name, call).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Replaces the whole simulated world; -1 with a message for a line that does not parse.
using fakeeds_load_scenario_t = int (*)(const char* text, char* err, size_t errsize);
// One line per SDK call since the last clear: "<thread id>\t<thread name>\t<call> -> 0x<result>".
using fakeeds_log_text_t = const char* (*)();
using fakeeds_clear_log_t = void (*)();
// References used after their release, or never handed out; one line each.
using fakeeds_violations_t = const char* (*)();
// References handed out and not yet released.
using fakeeds_live_refs_t = int (*)();
// Runs a scenario action now; -1 when it does not parse.
using fakeeds_fire_t = int (*)(const char* action);
// Waits until every queued event has been delivered to its handler.
using fakeeds_wait_events_t = void (*)();
// The current value of a number property of the camera at the port.
using fakeeds_prop_t = uint32_t (*)(const char* port, uint32_t propertyId);
}
