/*
 * Takes pictures, reads and writes camera properties and runs live view, as chains of PTP commands
 * in which a step is sent from the reply to the one before. The lambdas hold the session, so it
 * outlives a chain in progress. A capture first records which objects exist, so that the polling
 * started after a Fujifilm shot can tell the new picture from the old ones. Live view keeps the
 * transaction of its opening command, because stopping it needs that number, and a timer then
 * fetches the frames.
 */
#include <string_view>

#include "tether/platform/ptp/Bytes.hpp"
#include "tether/protocol/AtomicFile.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/protocol/PTPCommand.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"
#include "tether/vendors/ptp/ICSession.hpp"
#include "tether/vendors/ptp/PTPCodec.hpp"

namespace kvt::ic {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kOK = 0x2001;
constexpr uint16_t kCaptureControl = 0xD208, kFocusStatus = 0xD209;
constexpr uint32_t kLiveViewObject = 0x80000001;
// With kFocusPoll this bounds the wait for focus: 60 pauses of 50 ms make 3 seconds, plus the time
// the replies take.
constexpr int kFocusReasks = 60;
constexpr auto kFocusPoll = 50ms;
constexpr auto kFrameInterval = 30ms;

std::string propertyError(uint16_t code, uint16_t rc) {
  return propertyName(code) + " 改不了（" + ptpResponseName(rc) + "）";
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// The handle list must be in before the shutter is released, or the new picture would count as
// known and polling would pass over it. Mode "fuji" forces the Fujifilm sequence on another body,
// but polling starts only for a Fujifilm one; otherwise new pictures come from the catalogue.
void ICSession::capture(const std::string& mode, Done completion) {
  auto self = shared_from_this();
  fetchHandles([self, mode, completion = std::move(completion)](std::set<uint32_t> handles) mutable {
    self->knownHandles_ = std::move(handles);
    if (mode == "fuji" || self->isFujifilm()) {
      self->fujiCapture([self, completion = std::move(completion)](std::optional<TetherError> error) {
        if (!error && self->isFujifilm()) self->startPolling();
        completion(error);
      });
      return;
    }
    self->takePicture(std::move(completion));
  });
}

void ICSession::takePicture(Done completion) {
  for (const auto& c : device_->capabilities()) {
    // A capability that also mentions ShutterRelease does not count. Success here means that the
    // picture was requested, not that it was taken.
    if (contains(c, "TakePicture") && !contains(c, "ShutterRelease")) {
      device_->requestTakePicture();
      return completion(std::nullopt);
    }
  }
  completion(TetherError{"相機不能用電腦拍，請把 PC 連接模式設成「USB 聯機拍攝 自動」"});
}

// Two rounds of the same pair, a write to kCaptureControl and then 0x100E: the first round
// focuses, the second releases the shutter. The bytes are little-endian, so 0x00, 0x02 is the
// value 0x0200 and 0x04, 0x03 is 0x0304.
void ICSession::fujiCapture(Done completion) {
  auto self = shared_from_this();
  ptp(0x1016, {kCaptureControl}, std::vector<uint8_t>{0x00, 0x02}, [self, completion](PTPReply r) {
    if (r.responseCode != kOK) return completion(TetherError{propertyError(kCaptureControl, r.responseCode)});
    self->ptp(0x100E, {0, 0}, std::nullopt, [self, completion](PTPReply r) {
      if (r.responseCode != kOK) return completion(TetherError{"對焦失敗（" + ptpResponseName(r.responseCode) + "）"});
      self->pollCaptureStatus(kFocusReasks, [self, completion](uint16_t status) {
        // Only status 3 stops the capture; with any other value the release goes ahead.
        if (status == 3) return completion(TetherError{"對焦失敗"});
        self->ptp(0x1016, {kCaptureControl}, std::vector<uint8_t>{0x04, 0x03}, [self, completion](PTPReply r) {
          if (r.responseCode != kOK) return completion(TetherError{propertyError(kCaptureControl, r.responseCode)});
          self->ptp(0x100E, {0, 0}, std::nullopt, [completion](PTPReply r) {
            if (r.responseCode != kOK)
              return completion(TetherError{"快門沒按下去（" + ptpResponseName(r.responseCode) + "）"});
            completion(std::nullopt);
          });
        });
      });
    });
  });
}

// Asks again while the status is 1 and reasks is above zero, so a start value of 60 gives at most
// 61 requests. A reply shorter than two bytes counts as 0 and ends the wait.
void ICSession::pollCaptureStatus(int reasks, std::function<void(uint16_t)> continuation) {
  auto self = shared_from_this();
  ptp(0x1015, {kFocusStatus}, std::nullopt, [self, reasks, continuation](PTPReply r) {
    const uint16_t value = r.data.size() >= 2 ? ptp::getU16(r.data.data()) : 0;
    if (r.responseCode == kOK && value == 1 && reasks > 0) {
      loop::mainQueue().after(kFocusPoll, [self, reasks, continuation] {
        self->pollCaptureStatus(reasks - 1, continuation);
      });
      return;
    }
    continuation(value);
  });
}

void ICSession::properties(const std::vector<uint16_t>& codes, Completion<std::vector<PropertyDesc>> completion) {
  if (codes.empty()) return completion(std::vector<PropertyDesc>{});
  describeNext(std::make_shared<std::vector<uint16_t>>(codes), 0, std::make_shared<std::vector<PropertyDesc>>(),
               std::move(completion));
}

// Asks for one property at a time and calls itself from the reply until index reaches the end. A
// property that is refused or cannot be parsed is left out, so the result keeps the order of the
// codes but may be shorter.
void ICSession::describeNext(std::shared_ptr<std::vector<uint16_t>> codes, size_t index,
                             std::shared_ptr<std::vector<PropertyDesc>> out,
                             Completion<std::vector<PropertyDesc>> completion) {
  if (index == codes->size()) return completion(std::move(*out));
  auto self = shared_from_this();
  ptp(0x1014, {(*codes)[index]}, std::nullopt, [self, codes, index, out, completion](PTPReply r) {
    if (r.responseCode == kOK)
      if (auto d = ptp::parseDevicePropDesc(r.data)) out->push_back(std::move(*d));
    self->describeNext(codes, index + 1, out, completion);
  });
}

// The description is read first because it tells whether the property may be written and which
// data type the JSON value must be encoded as.
void ICSession::setProperty(uint16_t code, const JSONValue& value, Done completion) {
  auto self = shared_from_this();
  ptp(0x1014, {code}, std::nullopt, [self, code, value, completion](PTPReply r) {
    const auto desc = r.responseCode == kOK ? ptp::parseDevicePropDesc(r.data) : std::nullopt;
    if (!desc) return completion(TetherError{"讀不到相機設定（" + ptpResponseName(r.responseCode) + "）"});
    if (desc->readOnly) return completion(TetherError{"這台相機不能改 " + desc->name});
    auto bytes = ptp::encodePTPValue(value, desc->dataType);
    if (!bytes) return completion(TetherError{"值的型別不對"});
    self->setPropValue(code, std::move(*bytes), value, completion);
  });
}

void ICSession::setPropValue(uint16_t code, std::vector<uint8_t> data, const JSONValue& value, Done completion) {
  ptp(0x1016, {code}, std::move(data), [code, value, completion](PTPReply r) {
    if (r.responseCode != kOK) return completion(TetherError{propertyError(code, r.responseCode)});
    Output::shared().event("propertyChanged", {{"code", hexCode16(code)}, {"value", value}});
    completion(std::nullopt);
  });
}

void ICSession::liveView(bool on, const fs::path& dir, Done completion) {
  if (lvTimer_) lvTimer_->cancel();
  lvTimer_.reset();
  if (on) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return openCapture(true, dir, std::move(completion));
  }
  if (lvTransaction_ != 0) {
    ptp(0x1018, {lvTransaction_}, std::nullopt, [](PTPReply) {});
    lvTransaction_ = 0;
  }
  completion(std::nullopt);
}

void ICSession::openCapture(bool firstTry, const fs::path& dir, Done completion) {
  auto self = shared_from_this();
  ptp(0x101C, {0, 0}, std::nullopt, [self, firstTry, dir, completion](PTPReply r) {
    if (r.responseCode == kOK) {
      self->lvTransaction_ = r.transactionId;
      self->lvDir_ = dir;
      self->lvTimer_ = loop::RepeatingTimer::start<ICSession>(loop::mainQueue(), kFrameInterval, self,
                                                              [](ICSession& s) { s.liveViewTick(); });
      return completion(std::nullopt);
    }
    // A refusal with 0xA002 is answered once by sending 0x1018 with 0 and opening again. firstTry
    // is false on the second round, so a repeated refusal ends in the error below.
    if (r.responseCode == 0xA002 && firstTry) {
      self->ptp(0x1018, {0}, std::nullopt, [self, dir, completion](PTPReply) {
        self->openCapture(false, dir, completion);
      });
      return;
    }
    completion(TetherError{"Live View 開不了（" + ptpResponseName(r.responseCode) + "）"});
  });
}

void ICSession::liveViewTick() {
  // One frame takes three round trips and may outlast the 30 ms interval. Ticks are skipped
  // meanwhile, and the ways out of the chain clear the flag again.
  if (lvBusy_) return;
  lvBusy_ = true;
  auto self = shared_from_this();
  ptp(0x1008, {kLiveViewObject}, std::nullopt, [self](PTPReply r) {
    if (r.responseCode != kOK) {
      self->lvBusy_ = false;
      return;
    }
    self->ptp(0x1009, {kLiveViewObject}, std::nullopt, [self](PTPReply frame) {
      self->ptp(0x100B, {kLiveViewObject, 0}, std::nullopt, [self, frame = std::move(frame)](PTPReply) {
        self->lvBusy_ = false;
        if (frame.responseCode != kOK || frame.data.size() <= 2) return;
        // The JPEG begins at its FF D8 marker, and bytes before it are dropped: with the marker at
        // offset 8, writing starts at 8. If there is none, the data is written whole.
        size_t start = 0;
        for (size_t i = 0; i + 1 < frame.data.size(); ++i)
          if (frame.data[i] == 0xFF && frame.data[i + 1] == 0xD8) {
            start = i;
            break;
          }
        ++self->lvSeq_;
        // Four names are used in turn: frame 1 goes to lv-1.jpg, frame 4 to lv-0.jpg and frame 5
        // to lv-1.jpg again, so a frame's file stays until the fourth one after it.
        const fs::path path = self->lvDir_ / ("lv-" + std::to_string(self->lvSeq_ % 4) + ".jpg");
        std::error_code ec;
        writeFileAtomically(path,
                            std::string_view(reinterpret_cast<const char*>(frame.data.data()) + start,
                                             frame.data.size() - start),
                            ec);
        Output::shared().event("frame", {{"path", path.string()}, {"seq", static_cast<double>(self->lvSeq_)}});
      });
    });
  });
}

}  // namespace kvt::ic
