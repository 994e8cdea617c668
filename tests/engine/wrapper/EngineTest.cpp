/*
 * Drives an Engine inside the test process and compares the exact text it hands to its output
 * callback. The reply tests collect that text through Captured, so one string holds replies and
 * progress lines in the order they were written, while the later tests use bare callbacks that
 * refuse or ignore output. The rest checks what the engine's workers do when there is nothing to
 * work on, and how readCommitFile answers for files it can't use.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/UpstreamCommit.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

struct Captured {
  std::string out;
  // The callback holds this, so a Captured has to stay where it was built; a copied callback would
  // still write to the old object's out.
  Engine engine{[this](std::string_view line) {
    out += line;
    return true;
  }};
};

}  // namespace

TEST(Engine, UnencodableResultBecomesEncodeFailed) {
  Captured c;
  // JSON has no NaN or infinity, so these results can't be encoded. The error reply still carries
  // the request's id, which lets a caller match the failure.
  c.engine.writeResponse(7, NeutralResult{std::nan(""), 0});
  c.engine.writeResponse(8, NeutralResult{-INFINITY, 0});
  EXPECT_EQ(c.out,
            "{\"id\":7,\"ok\":false,\"error\":\"encode failed\"}\n"
            "{\"id\":8,\"ok\":false,\"error\":\"encode failed\"}\n");
}

TEST(Engine, ProgressCarriesTheCurrentRequest) {
  Captured c;
  c.engine.handle(R"({"id":7,"cmd":"nothing"})");
  c.engine.progress("decode");
  c.engine.handle(R"({"id":"bad"})");  // a head that does not read leaves the id alone
  c.engine.progress("finish");
  // The reply to the unreadable head says id 0, yet the progress line after it still says 7, the
  // last id that was read.
  EXPECT_EQ(c.out,
            "{\"error\":\"unknown cmd: nothing\",\"id\":7,\"ok\":false}\n"
            "{\"id\":7,\"progress\":\"decode\"}\n"
            "{\"error\":\"bad request: typeMismatch at id: Expected to decode Int but found a string instead.\",\"id\":0,"
            "\"ok\":false}\n"
            "{\"id\":7,\"progress\":\"finish\"}\n");
}

TEST(Engine, LastAnalysisCommandsNeedARememberedFilmBase) {
  Captured c;
  const char* line = R"({"id":3,"cmd":"__export_with_last_analysis","params":{"handle":1,"path":"/o.jpg"}})";
  c.engine.handle(line);
  // An empty film base is enough to get past the first check. The second reply then fails on the
  // handle, which shows the order of the two checks.
  c.engine.lastFilmBase = FilmBase{};
  c.engine.handle(line);
  EXPECT_EQ(c.out,
            "{\"error\":\"no previous analysis\",\"id\":3,\"ok\":false}\n"
            "{\"error\":\"unknown handle 1\",\"id\":3,\"ok\":false}\n");
}

TEST(Engine, WriteErrorStopsTheLoop) {
  int calls = 0;
  Engine engine([&](std::string_view) {
    ++calls;
    return false;
  });
  // Two requests are queued, so a loop that ignored the false return would reach the callback
  // twice.
  std::istringstream in("{\"id\":1,\"cmd\":\"ping\"}\n{\"id\":2,\"cmd\":\"ping\"}\n");
  engine.run(in);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(engine.outputClosed());
}

TEST(Engine, WorkersStartEmptyAndForgetHandles) {
  Engine engine([](std::string_view) { return true; });
  const img::Image none;
  EXPECT_TRUE(engine.retoucher.apply(none, std::nullopt, 1, "interactive").sameObject(none));
  EXPECT_TRUE(engine.retoucher.apply(none, std::vector<HealStroke>{}, 1, "full").sameObject(none));
  // A stroke without points has nothing to heal.
  EXPECT_TRUE(engine.retoucher.apply(none, std::vector<HealStroke>{HealStroke{}}, 1, "full").sameObject(none));
  NoiseParams quiet;
  quiet.luminance = 0;
  // A strength below zero counts as no noise reduction, just as zero does.
  quiet.color = -3;
  EXPECT_TRUE(engine.denoiser.apply(none, quiet, 1, std::nullopt).sameObject(none));
  EXPECT_TRUE(engine.denoiser.apply(none, std::nullopt, 1, std::nullopt).sameObject(none));
  engine.retoucher.invalidate(1);
  engine.denoiser.forget(1);
  EXPECT_EQ(engine.denoiser.modelCount(), 0u);
  EXPECT_TRUE(engine.retoucher.context()->options().cacheIntermediates.value_or(false));
  EXPECT_EQ(engine.denoiser.context()->options().cacheIntermediates, std::optional<bool>(false));
  EXPECT_EQ(engine.adjuster.context()->options().workingFormat, std::optional<img::PixelFormat>(img::PixelFormat::RGBAh));
  EXPECT_TRUE(LocalAdjuster::activeMasks(std::nullopt).empty());
}

TEST(UpstreamCommit, ReadAfreshAndTrimmed) {
  // mkdtemp writes the final name over the X characters, so the template must be a writable array.
  char tmpl[] = "/tmp/kv-commit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string file = (dir / "UPSTREAM.commit").string();
  EXPECT_EQ(readCommitFile(file), "unknown");
  std::ofstream(file) << "  abc123\n\n";
  EXPECT_EQ(readCommitFile(file), "abc123");
  std::ofstream(file) << "def456";
  EXPECT_EQ(readCommitFile(file), "def456");
  // The byte 0xff can't occur in UTF-8, and it makes the whole content unknown; the readable "ab"
  // before it is not returned.
  std::ofstream(file) << "ab\xff";
  EXPECT_EQ(readCommitFile(file), "unknown");
  fs::remove_all(dir);
}

TEST(UpstreamCommit, WhatCannotBeReadIsUnknownAndNeverWaits) {
  char tmpl[] = "/tmp/kv-commit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directory(dir / "folder");
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so a reader that
  // did so would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "huge") << std::string(1 << 20, 'a');
  for (const char* name : {"folder", "fifo", "huge"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readCommitFile((dir / name).string()), "unknown");
  }
  fs::remove_all(dir);
}
