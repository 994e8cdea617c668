/*
 * Finds new pictures by polling, reports them, downloads them and removes them from the camera. A
 * polling round lists the object handles, asks for information on those neither known nor
 * reported, and moves the deadline by what it found. Both the polled and the catalogued pictures
 * pass through one report step, which drops a repeated name. A polled picture is deleted from the
 * camera only after its file has been written, and not at all when it lies on a memory card; a
 * catalogued one is downloaded by the device and stays.
 */
#include <algorithm>
#include <cctype>
#include <thread>

#include "tether/platform/ptp/Bytes.hpp"
#include "tether/platform/ptp/FileWrite.hpp"
#include "tether/platform/ptp/ObjectInfo.hpp"
#include "tether/protocol/FileNames.hpp"
#include "tether/protocol/Log.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/protocol/PTPCommand.hpp"
#include "tether/vendors/ptp/ICSession.hpp"
#include "tether/vendors/ptp/PTPCodec.hpp"

namespace kvt::ic {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kOK = 0x2001;
constexpr size_t kMaxHandles = 4096;
constexpr int kInfoTries = 10;
constexpr auto kPollInterval = 300ms;
constexpr auto kPollAfterCapture = 45s;
constexpr auto kPollAfterFind = 3s;
constexpr auto kPollWhileRetrying = 10s;
constexpr auto kNameMemory = 120s;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::optional<CameraFile> fileOf(uint32_t handle, const std::vector<uint8_t>& data) {
  const auto info = ptp::parseObjectInfo(data);
  if (!info) return std::nullopt;
  CameraFile f;
  f.handle = ptpHandle(handle);
  f.name = info->name;
  f.size = info->size;
  f.mime = ptp::ptpMimeType(info->format, info->name);
  return f;
}

}  // namespace

std::string ptpHandle(uint32_t handle) { return "ptp:" + ptp::hex32(handle); }

// Reads the hex digits after the six-character prefix: "ptp:0x0000001a" gives 26. A handle of
// another kind, one without digits, or one with a character that is not hex gives nullopt, which
// download takes as a sign to look in the catalogue.
std::optional<uint32_t> parsePtpHandle(const std::string& handle) {
  if (handle.rfind("ptp:", 0) != 0 || handle.size() <= 6) return std::nullopt;
  const std::string digits = handle.substr(6);
  if (digits.size() > 8) {
    // Leading zeros may make it longer; the value must still fit 32 bits.
    const size_t first = digits.find_first_not_of('0');
    if (first != std::string::npos && digits.size() - first > 8) return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    // Checked after each digit, so v is at most 32 bits wide before the next shift and cannot
    // overflow its 64 bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The reply holds a count and then that many 32-bit handles. The count is capped and the bytes
// present are checked too: a count of 5 in a 12-byte reply yields two handles. A failed or too
// short reply gives an empty set.
void ICSession::fetchHandles(std::function<void(std::set<uint32_t>)> continuation) {
  ptp(0x1007, {0xFFFFFFFF, 0, 0}, std::nullopt, [continuation = std::move(continuation)](PTPReply r) {
    std::set<uint32_t> out;
    if (r.responseCode != kOK || r.data.size() < 4) return continuation(out);
    ptp::Reader rd(r.data);
    const size_t n = std::min<size_t>(rd.u32(), kMaxHandles);
    for (size_t i = 0; i < n && rd.remaining() >= 4; ++i) out.insert(rd.u32());
    continuation(std::move(out));
  });
}

void ICSession::startPolling() {
  pollDeadline_ = loop::mainQueue().now() + kPollAfterCapture;
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_ = loop::RepeatingTimer::start<ICSession>(loop::mainQueue(), kPollInterval, shared_from_this(),
                                                      [](ICSession& s) { s.pollTick(); });
}

void ICSession::pollTick() {
  // polling_ covers the listing and the information round after it. It is tested before the
  // deadline, because a round in progress may still extend that.
  if (polling_) return;
  if (loop::mainQueue().now() > pollDeadline_) {
    if (pollTimer_) pollTimer_->cancel();
    pollTimer_.reset();
    return;
  }
  polling_ = true;
  auto self = shared_from_this();
  fetchHandles([self](std::set<uint32_t> handles) { self->checkNewObjects(handles); });
}

void ICSession::checkNewObjects(const std::set<uint32_t>& handles) {
  std::vector<uint32_t> fresh;
  for (uint32_t h : handles)
    if (!knownHandles_.count(h) && !reported_.count(h)) fresh.push_back(h);
  if (fresh.empty()) {
    polling_ = false;
    return;
  }
  // Shared by the replies of one round; the reply that brings outstanding to zero ends the round
  // and lets the next tick list again.
  struct Round {
    size_t outstanding;
    bool retry = false;
  };
  auto round = std::make_shared<Round>(Round{fresh.size()});
  auto self = shared_from_this();
  for (uint32_t h : fresh) {
    ptp(0x1008, {h}, std::nullopt, [self, round, h](PTPReply r) {
      --round->outstanding;
      const auto file = r.responseCode == kOK ? fileOf(h, r.data) : std::nullopt;
      if (file) {
        self->reported_.insert(h);
        self->infoFails_.erase(h);
        self->reportFile(*file);
      } else {
        // Failures are counted per handle over the rounds. The handle stays fresh up to the ninth;
        // the tenth marks it as reported, so it is not asked for again.
        const int fails = ++self->infoFails_[h];
        if (fails < kInfoTries) {
          round->retry = true;
        } else {
          self->reported_.insert(h);
          logLine("ptp: 物件 " + ptp::hex32(h) + " 讀不到資訊（" + ptpResponseName(r.responseCode) + "），不再試");
        }
      }
      if (round->outstanding > 0) return;
      self->polling_ = false;
      const auto now = loop::mainQueue().now();
      // A retry never shortens the wait, while a settled round does. Found 2 seconds after the
      // capture, a picture moves the deadline from 45 to 5 seconds; an unreadable one leaves it at
      // 45, and at 40 seconds would move it to 50.
      self->pollDeadline_ = round->retry ? std::max(self->pollDeadline_, now + kPollWhileRetrying) : now + kPollAfterFind;
    });
  }
}

void ICSession::reportFile(const CameraFile& file) {
  const std::string key = upper(file.name);
  const auto now = loop::mainQueue().now();
  // Expired names go first, so a camera that reuses a name after 120 seconds is reported again.
  // Names compare without regard to case, and a skipped repeat does not renew the time.
  std::erase_if(reportedNames_, [&](const auto& e) { return now - e.second >= kNameMemory; });
  if (reportedNames_.count(key)) {
    logLine("ptp: " + file.name + " 已經回報過（" + file.handle + "），略過");
    return;
  }
  reportedNames_[key] = now;
  Output::shared().event("fileAdded", {{"file", file.json()}});
}

void ICSession::download(const std::string& handle, const fs::path& dir, const std::optional<std::string>& name,
                         Completion<fs::path> completion) {
  if (const auto h = parsePtpHandle(handle)) return downloadPTP(*h, dir, name, std::move(completion));
  if (files_.count(handle)) return downloadItem(handle, dir, name, std::move(completion));
  completion(TetherError{"相機上找不到這張"});
}

void ICSession::downloadPTP(uint32_t h, const fs::path& dir, const std::optional<std::string>& name,
                            Completion<fs::path> completion) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto self = shared_from_this();
  ptp(0x1008, {h}, std::nullopt, [self, h, dir, name, completion = std::move(completion)](PTPReply r) mutable {
    const auto info = r.responseCode == kOK ? ptp::parseObjectInfo(r.data) : std::nullopt;
    if (!info) return completion(TetherError{"相機上找不到這張（" + ptpResponseName(r.responseCode) + "）"});
    self->ptp(0x1009, {h}, std::nullopt, [self, h, dir, name, info = *info,
                                          completion = std::move(completion)](PTPReply r) mutable {
      if (r.responseCode != kOK || r.data.empty())
        return completion(TetherError{"從相機下載失敗（" + ptpResponseName(r.responseCode) + "）"});
      // With 1000 bytes announced and 900 received the download fails before anything is written
      // or deleted. A size of 0xFFFFFFFF is not compared.
      if (info.size != 0xFFFFFFFF && r.data.size() < info.size) {
        logLine("ptp: " + info.name + " 只收到 " + std::to_string(r.data.size()) + "／" + std::to_string(info.size) +
                " bytes");
        return completion(TetherError{"從相機下載不完整，請再拍一次"});
      }
      const fs::path dest = uniqueDestination(dir, name.value_or(info.name));
      // Written and synced off the main thread; the camera keeps the picture until it is on disk.
      auto data = std::make_shared<std::vector<uint8_t>>(std::move(r.data));
      std::thread([self, h, dest, data, storage = info.storage, completion = std::move(completion)]() mutable {
        auto error = ptp::writeNewFile(dest.string(), data->data(), data->size());
        // Frees the picture's memory before the result waits in the main queue.
        data.reset();
        loop::mainQueue().post([self = std::move(self), h, dest, storage, error, completion = std::move(completion)] {
          if (error) return completion(TetherError{*error});
          // The picture is on disk by now, so the download succeeds whatever the deletion answers.
          self->deleteAfterDownload(h, storage, [dest, completion](uint16_t) { completion(dest); });
        });
      }).detach();
    });
  });
}

void ICSession::downloadItem(const std::string& handle, const fs::path& dir, const std::optional<std::string>& name,
                             Completion<fs::path> completion) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto file = files_.at(handle);
  ptp::DownloadOptions options;
  options.directory = dir.string();
  // A requested name, and the camera's own, stay a plain name inside the folder.
  options.saveAsFilename = safeFileName(name.value_or(file->name.empty() ? "capture" : file->name));
  options.overwrite = false;
  // Each request keeps its own completion, so a repeated download of one item answers each time.
  device_->requestDownloadFile(file, options, [file, completion = std::move(completion)](ptp::DownloadResult r) {
    if (r.error) return completion(TetherError{*r.error});
    const fs::path folder = r.directory.empty() ? fs::path(".") : fs::path(r.directory);
    // The name the device reports wins, as it may differ from the requested one when nothing is
    // overwritten.
    const std::string saved = !r.savedFilename.empty() ? r.savedFilename : !file->name.empty() ? file->name : "capture";
    completion(folder / saved);
  });
}

// Finds out whether the object lies on a memory card before deleting it. The answer is kept per
// storage, so 0x1005 is normally sent once for each; storage 0 is not asked about, and the object
// is deleted directly.
void ICSession::deleteAfterDownload(uint32_t h, uint32_t storage, std::function<void(uint16_t)> continuation) {
  auto self = shared_from_this();
  if (storage == 0) {
    ptp(0x100B, {h, 0}, std::nullopt, [self, h, continuation](PTPReply r) {
      self->objectDeleted(h, r.responseCode, continuation);
    });
    return;
  }
  if (const auto it = storageIsCard_.find(storage); it != storageIsCard_.end())
    return deleteObject(it->second, h, std::move(continuation));
  ptp(0x1005, {storage}, std::nullopt, [self, h, storage, continuation](PTPReply r) {
    bool card = false;
    if (r.responseCode == kOK && r.data.size() >= 2) {
      const uint16_t type = ptp::getU16(r.data.data());
      card = type == 2 || type == 4;
    }
    self->storageIsCard_[storage] = card;
    self->deleteObject(card, h, continuation);
  });
}

void ICSession::deleteObject(bool memoryCard, uint32_t h, std::function<void(uint16_t)> continuation) {
  if (memoryCard) {
    logLine("ptp: 物件 " + ptp::hex32(h) + " 在記憶卡上，不刪");
    // The object stays on the camera, so it must be known, or polling would report it again once
    // it leaves reported_. The kOK makes a discard of such a picture succeed too.
    knownHandles_.insert(h);
    reported_.erase(h);
    return continuation(kOK);
  }
  auto self = shared_from_this();
  ptp(0x100B, {h, 0}, std::nullopt, [self, h, continuation](PTPReply r) {
    self->objectDeleted(h, r.responseCode, continuation);
  });
}

// Forgets the handle, so a later picture given the same number counts as new. The code is passed
// on: a download ignores it, a discard turns anything but kOK into an error.
void ICSession::objectDeleted(uint32_t h, uint16_t code, const std::function<void(uint16_t)>& continuation) {
  knownHandles_.erase(h);
  reported_.erase(h);
  continuation(code);
}

void ICSession::discard(const std::string& handle, Done completion) {
  const auto h = parsePtpHandle(handle);
  if (!h) return completion(TetherError{"只能丟相機上的物件"});
  auto self = shared_from_this();
  // The object information is needed for its storage, which decides between deleting and keeping.
  ptp(0x1008, {*h}, std::nullopt, [self, h = *h, completion = std::move(completion)](PTPReply r) {
    const auto info = r.responseCode == kOK ? ptp::parseObjectInfo(r.data) : std::nullopt;
    if (!info) return completion(TetherError{"丟不掉：" + ptpResponseName(r.responseCode)});
    self->deleteAfterDownload(h, info->storage, [completion](uint16_t code) {
      if (code == kOK) return completion(std::nullopt);
      completion(TetherError{"丟不掉：" + ptpResponseName(code)});
    });
  });
}

}  // namespace kvt::ic
