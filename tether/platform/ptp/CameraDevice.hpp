// One PTP camera on the bus: its description, its session, the catalogue of its files kept current
// from its events, downloads, raw PTP commands and PTP events. Transactions run one at a time on
// the device's own thread with our own transaction ids; events are read on a second thread. Every
// delegate call and download result goes through the `post` function the owner gives (its main
// queue); a raw command's completion runs on the device's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tether/platform/ptp/Bytes.hpp"
#include "tether/platform/ptp/PacketPipe.hpp"
#include "tether/platform/ptp/Transport.hpp"

namespace kvt::ptp {

using Post = std::function<void(std::function<void()>)>;

struct DeviceDescription {
  std::string uuid;  // stable while the camera stays plugged in
  std::optional<std::string> name;
  std::optional<std::string> serial;
  uint16_t usbVendorId = 0;
  uint16_t usbProductId = 0;
  std::vector<std::string> capabilities;
  std::string transportType = "ICTransportTypeUSB";
};

// Capability strings a camera may carry.
inline constexpr const char* kCanTakePicture = "ICCameraDeviceCanTakePicture";
inline constexpr const char* kCanAcceptPTPCommands = "ICCameraDeviceCanAcceptPTPCommands";
inline constexpr const char* kCanDeleteOneFile = "ICCameraDeviceCanDeleteOneFile";

// A catalogued file. Its identity is the object itself; `number` names it while it lives.
struct CameraFile {
  uint64_t number = 0;
  uint32_t handle = 0;
  uint32_t storage = 0;
  uint16_t format = 0;
  std::string name;
  uint64_t fileSize = 0;
  std::optional<std::string> uti;
};
using CameraFilePtr = std::shared_ptr<const CameraFile>;

class CameraDeviceDelegate {
 public:
  virtual ~CameraDeviceDelegate() = default;
  virtual void deviceDidOpenSession(const std::optional<std::string>& error) {}
  virtual void deviceDidBecomeReady() {}
  virtual void deviceDidCloseSession(const std::optional<std::string>& error) {}
  virtual void deviceWasRemoved() {}
  virtual void deviceDidAddItems(const std::vector<CameraFilePtr>& items) {}
  virtual void deviceDidRemoveItems(const std::vector<CameraFilePtr>& items) {}
  virtual void deviceDidReceivePTPEvent(const Bytes& container) {}
};

struct DownloadOptions {
  std::string directory;
  std::optional<std::string> saveAsFilename;
  bool overwrite = false;
};
struct DownloadResult {
  std::optional<std::string> error;
  std::string directory;
  std::string savedFilename;
};

// Opens the packet pipe when a session starts (claiming the interface); null with `error` set
// when the device is busy, not permitted or gone.
using PipeOpener = std::function<std::unique_ptr<PacketPipe>(std::string* error)>;

class CameraDevice : public std::enable_shared_from_this<CameraDevice> {
 public:
  CameraDevice(DeviceDescription description, PipeOpener opener, Post post);
  ~CameraDevice();
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  const DeviceDescription& description() const { return desc_; }
  // Refined from the device info once a session is open.
  std::vector<std::string> capabilities() const;
  void setDelegate(std::weak_ptr<CameraDeviceDelegate> delegate);

  void requestOpenSession();
  void requestCloseSession();
  void requestTakePicture();
  // Data-in, the response container as the camera sent it, and an error text when the command
  // did not complete (no response then).
  using PTPCompletion =
      std::function<void(Bytes dataIn, Bytes response, std::optional<std::string> error)>;
  void requestSendPTPCommand(Bytes command, std::optional<Bytes> outData, PTPCompletion done);
  void requestDownloadFile(CameraFilePtr file, DownloadOptions options,
                           std::function<void(DownloadResult)> done);
  // The camera left the bus: every pending and later request fails.
  void deviceGone();
  bool isGone() const { return gone_; }

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> fail;
  };
  void enqueue(Job job);
  void workerLoop();
  void eventLoop();
  TransactionResult transact(uint16_t code, const std::vector<uint32_t>& params,
                             const Bytes* out = nullptr);
  void openOnWorker();
  void closeOnWorker(bool notify);
  void loadCatalogue();
  std::optional<CameraFilePtr> catalogueObject(uint32_t handle);
  void objectAdded(uint32_t handle);
  void objectRemoved(uint32_t handle);
  void becameGone();
  void notify(std::function<void(CameraDeviceDelegate&)> call);
  void stopEvents();

  const DeviceDescription desc_;
  PipeOpener opener_;
  Post post_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::weak_ptr<CameraDeviceDelegate> delegate_;
  std::vector<std::string> capabilities_;
  std::deque<Job> jobs_;
  std::thread worker_;
  bool stopWorker_ = false;
  std::atomic<bool> gone_{false};
  bool removedSent_ = false;

  // Worker-thread state.
  std::unique_ptr<PacketPipe> pipe_;
  std::unique_ptr<Transport> transport_;
  uint32_t nextTransaction_ = 1;
  bool open_ = false;
  std::map<uint32_t, CameraFilePtr> files_;  // by object handle
  uint64_t nextNumber_ = 1;

  std::thread events_;
  std::atomic<bool> stopEvents_{false};
};

// The UTI text of a file, from its format and name.
std::optional<std::string> utiOf(uint16_t format, const std::string& name);

}  // namespace kvt::ptp
