// The one serial queue on which every camera SDK call runs ("korvalinde.canon-sdk"), shared by the
// driver and all its sessions.
#pragma once

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/loop/SerialQueue.hpp"

namespace kvt::canon {

// Made on first use and never destroyed: its thread may be inside the SDK while the process exits.
loop::SerialQueue& canonSDKQueue();

// Blocks the calling SDK-queue task for `d` of the main queue's clock (virtual in tests), so that
// back-offs hold up everything queued behind them as the camera needs. Never call it on the main
// thread.
void sleepOnQueue(loop::MainQueue& main, loop::Duration d);
// How many tasks are asleep in sleepOnQueue now (lets a test tell an idle queue from a busy one).
int tasksAsleep();

}  // namespace kvt::canon
