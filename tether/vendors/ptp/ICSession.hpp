// One open PTP camera: the session open with readiness and the stale-object pass of Fujifilm bodies,
// the one road of every PTP command, PTP events, new pictures from the catalogue ("ic:") and from
// polling ("ptp:"), download, delete and discard, capture, properties and live view. Main thread
// only; the camera device reports through the main queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tether/platform/loop/MainQueue.hpp"
#include "tether/platform/loop/RepeatingTimer.hpp"
#include "tether/platform/ptp/CameraDevice.hpp"
#include "tether/protocol/Backend.hpp"
#include "tether/protocol/SessionKinds.hpp"

namespace kvt::ic {

// An open that never becomes ready fails after this long.
inline constexpr auto kOpenBound = std::chrono::seconds(60);
inline constexpr const char* kNotReadyText = "相機一直沒有準備好，請重新插上 USB 再試";

class ICSession : public Session,
                  public PTPCommandSession,
                  public ptp::CameraDeviceDelegate,
                  public std::enable_shared_from_this<ICSession> {
 public:
  static std::shared_ptr<ICSession> create(std::shared_ptr<ptp::CameraDevice> device, CameraInfo info);

  // Session.
  CameraInfo info() const override { return info_; }
  void capture(const std::string& mode, Done completion) override;
  void download(const std::string& handle, const std::filesystem::path& dir,
                const std::optional<std::string>& name,
                Completion<std::filesystem::path> completion) override;
  void properties(const std::vector<uint16_t>& codes,
                  Completion<std::vector<PropertyDesc>> completion) override;
  void setProperty(uint16_t code, const JSONValue& value, Done completion) override;
  void liveView(bool on, const std::filesystem::path& dir, Done completion) override;
  void close(std::function<void()> completion) override;

  // The host's raw road, event list and discard.
  void sendPTP(const std::vector<uint8_t>& command, const std::optional<std::vector<uint8_t>>& dataOut,
               std::function<void(PTPReply)> completion) override;
  std::vector<uint16_t> receivedEvents() const override { return ptpEvents_; }
  void discard(const std::string& handle, Done completion) override;

  void beginOpen(Done completion);
  bool isFujifilm() const { return info_.usbVendorId == 1227; }

  // The camera device's reports.
  void deviceDidOpenSession(const std::optional<std::string>& error) override;
  void deviceDidBecomeReady() override;
  void deviceDidCloseSession(const std::optional<std::string>& error) override;
  void deviceWasRemoved() override;
  void deviceDidAddItems(const std::vector<ptp::CameraFilePtr>& items) override;
  void deviceDidRemoveItems(const std::vector<ptp::CameraFilePtr>& items) override;
  void deviceDidReceivePTPEvent(const std::vector<uint8_t>& container) override;

 private:
  ICSession(std::shared_ptr<ptp::CameraDevice> device, CameraInfo info);
  using Reply = std::function<void(PTPReply)>;
  // Every command's road: container, completion, debug line, continuation on the main thread.
  void ptp(uint16_t code, std::vector<uint32_t> params, std::optional<std::vector<uint8_t>> dataOut,
           Reply continuation);
  void sendContainer(std::vector<uint8_t> command, std::optional<std::vector<uint8_t>> dataOut,
                     Reply continuation);

  // Open and close.
  void emitConnected(int staleObjects);
  void stalePass();

  // Pictures.
  void fetchHandles(std::function<void(std::set<uint32_t>)> continuation);
  void startPolling();
  void pollTick();
  void checkNewObjects(const std::set<uint32_t>& handles);
  void reportFile(const CameraFile& file);
  void downloadPTP(uint32_t handle, const std::filesystem::path& dir, const std::optional<std::string>& name,
                   Completion<std::filesystem::path> completion);
  void downloadItem(const std::string& handle, const std::filesystem::path& dir,
                    const std::optional<std::string>& name, Completion<std::filesystem::path> completion);
  void deleteAfterDownload(uint32_t handle, uint32_t storage, std::function<void(uint16_t)> continuation);
  void deleteObject(bool memoryCard, uint32_t handle, std::function<void(uint16_t)> continuation);
  void objectDeleted(uint32_t handle, uint16_t code, const std::function<void(uint16_t)>& continuation);

  // Capture, properties, live view.
  void fujiCapture(Done completion);
  void pollCaptureStatus(int reasks, std::function<void(uint16_t)> continuation);
  void takePicture(Done completion);
  void describeNext(std::shared_ptr<std::vector<uint16_t>> codes, size_t index,
                    std::shared_ptr<std::vector<PropertyDesc>> out,
                    Completion<std::vector<PropertyDesc>> completion);
  void setPropValue(uint16_t code, std::vector<uint8_t> data, const JSONValue& value, Done completion);
  void openCapture(bool firstTry, const std::filesystem::path& dir, Done completion);
  void liveViewTick();

  CameraInfo info_;
  std::shared_ptr<ptp::CameraDevice> device_;
  bool ready_ = false;
  std::map<std::string, ptp::CameraFilePtr> files_;
  std::optional<Done> opening_;
  loop::TimerId openBound_ = 0;
  bool abandoned_ = false;  // the open gave up waiting for readiness
  std::shared_ptr<loop::RepeatingTimer> lvTimer_;
  uint32_t lvTransaction_ = 0;
  int64_t lvSeq_ = 0;
  bool lvBusy_ = false;
  std::filesystem::path lvDir_;
  std::vector<uint16_t> ptpEvents_;
  std::set<uint32_t> knownHandles_;
  std::shared_ptr<loop::RepeatingTimer> pollTimer_;
  loop::TimePoint pollDeadline_;
  std::set<uint32_t> reported_;
  std::map<uint32_t, int> infoFails_;
  std::map<std::string, loop::TimePoint> reportedNames_;
  std::map<uint32_t, bool> storageIsCard_;
  bool polling_ = false;
};

// "ptp:0x%08x", and the object handle such a handle names.
std::string ptpHandle(uint32_t handle);
std::optional<uint32_t> parsePtpHandle(const std::string& handle);

}  // namespace kvt::ic
