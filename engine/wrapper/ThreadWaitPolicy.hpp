// How the engine's idle worker threads wait between parallel loops.
#pragma once

namespace kv {

// libgomp reads its wait policy once, when it is loaded, before main runs; by default an idle
// worker spins for a long while after every parallel loop, which made most of a job's CPU time
// (a 8.6 MP job: 3.6 CPU-s with it, 0.7 without). Unless the user set a policy, the process starts
// itself again with workers that sleep at once; it returns only when no restart is needed or exec
// failed.
void restartWithSleepingWorkers(char** argv);

}  // namespace kv
