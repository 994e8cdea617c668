#include <csignal>
#include <cstdio>
#include <iostream>

#include "engine/decode/cache/InteractiveCache.hpp"
#include "engine/decode/camraw/CameraRawTempFile.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/ExportWorkFiles.hpp"
#include "engine/wrapper/ThreadWaitPolicy.hpp"

int main(int, char** argv) {
  kv::restartWithSleepingWorkers(argv);
  // A front end that goes away must not kill us mid-write; the write error ends the loop instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::ios::sync_with_stdio(false);

  kv::CameraRaw::sweepStaleTempFolders();
  kv::sweepStaleExports();

  kv::Engine engine;
  engine.run(std::cin);
  // A cache rewrite still running would leave its work file behind.
  kv::InteractiveCache::waitForBackgroundWrites();
  return 0;
}
