/*
 * Answers the usbfs ioctls of a USB client from a SimulatedCamera, with umockdev carrying the
 * calls. create() loads the libraries, adds the device, attaches the ioctl handler and then starts
 * one worker for bulk-in and one for interrupt-in. Impl::handle receives each request: submitted
 * control and bulk-out URBs finish at once, while in-URBs wait in pendingIn until a worker has
 * data, an error or a discard for them. Finished URBs collect in done, and reap hands them back in
 * that order. The mutex m guards both queues and the discarded flag, which ioctl handling and
 * workers share.
 */
#include "UmockdevCamera.hpp"

#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tether/platform/ptp/Bytes.hpp"

namespace kvtest {

using kvt::ptp::Bytes;
using kvt::ptp::PipeResult;
using kvt::ptp::PipeStatus;
using kvt::ptp::SimulatedCamera;

namespace {

// The parts of umockdev's and GObject's C interface we use, bound by name at run time.
struct IoctlData {
  // These fields are read straight from objects the library allocates, so their order and sizes
  // have to match its own layout.
  void* gtypeInstance;
  unsigned refCount;
  void* qdata;
  uint8_t* data;
  int dataLen;
  unsigned long clientAddr;
  void* priv;
};

// The function pointers are null until load() has filled them, so nothing here may be called
// before that.
struct Api {
  void* lib = nullptr;
  void* gobject = nullptr;
  void* (*testbedNew)() = nullptr;
  int (*addFromString)(void*, const char*, void**) = nullptr;
  int (*attachIoctl)(void*, const char*, void*, void**) = nullptr;
  void (*removeDevice)(void*, const char*) = nullptr;
  void (*uevent)(void*, const char*, const char*) = nullptr;
  void* (*ioctlBaseNew)() = nullptr;
  unsigned long (*getRequest)(void*) = nullptr;
  IoctlData* (*getArg)(void*) = nullptr;
  void (*complete)(void*, long, int) = nullptr;
  IoctlData* (*resolve)(IoctlData*, size_t, size_t, void**) = nullptr;
  int (*setPtr)(IoctlData*, size_t, IoctlData*) = nullptr;
  int (*inMock)() = nullptr;
  unsigned long (*signalConnect)(void*, const char*, void*, void*, void*, int) = nullptr;
  void* (*ref)(void*) = nullptr;
  void (*unref)(void*) = nullptr;

  bool load(std::string* why) {
    lib = dlopen("libumockdev.so.0", RTLD_NOW | RTLD_GLOBAL);
    gobject = dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!lib || !gobject) {
      *why = "umockdev is not installed (libumockdev.so.0)";
      return false;
    }
    bool ok = true;
    // Casts each symbol to the type of the pointer it is stored in. A missing name clears ok but
    // the remaining names are still looked up.
    auto bind = [&](auto& fn, void* from, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(from, name));
      ok &= fn != nullptr;
    };
    bind(testbedNew, lib, "umockdev_testbed_new");
    bind(addFromString, lib, "umockdev_testbed_add_from_string");
    bind(attachIoctl, lib, "umockdev_testbed_attach_ioctl");
    bind(removeDevice, lib, "umockdev_testbed_remove_device");
    bind(uevent, lib, "umockdev_testbed_uevent");
    bind(ioctlBaseNew, lib, "umockdev_ioctl_base_new");
    bind(getRequest, lib, "umockdev_ioctl_client_get_request");
    bind(getArg, lib, "umockdev_ioctl_client_get_arg");
    bind(complete, lib, "umockdev_ioctl_client_complete");
    bind(resolve, lib, "umockdev_ioctl_data_resolve");
    bind(setPtr, lib, "umockdev_ioctl_data_set_ptr");
    bind(inMock, lib, "umockdev_in_mock_environment");
    bind(signalConnect, gobject, "g_signal_connect_data");
    bind(ref, gobject, "g_object_ref");
    bind(unref, gobject, "g_object_unref");
    if (!ok) *why = "umockdev lacks the ioctl interface this test needs";
    return ok;
  }
};

// One table for the whole process, built on first use.
Api& api() {
  static Api a;
  return a;
}

constexpr const char* kSysName = "1-1";
constexpr const char* kDevNode = "/dev/bus/usb/001/002";
// Bit 7 of an endpoint address marks the direction into the host: 0x82 is endpoint 2 in, 0x01 is
// endpoint 1 out. submit() sorts URBs by this bit.
constexpr uint8_t kBulkOut = 0x01, kBulkIn = 0x82, kInterrupt = 0x83;

// Two-byte fields go low byte first: a vendor id of 0x1234 is written 0x34, 0x12. The 1, 2, 3 near
// the end are the string indexes that control() answers with manufacturer, model and serial.
Bytes deviceDescriptor(const kvt::ptp::Scenario& s) {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(s.vendorId), uint8_t(s.vendorId >> 8),
          uint8_t(s.productId), uint8_t(s.productId >> 8), 0x00, 0x01, 1, 2, 3, 1};
}

// The total length of 39 covers everything returned here: 9 for the configuration, 9 for the
// interface and 3 * 7 for the endpoints. Adding or removing a descriptor means changing it, and
// the endpoint count in the interface too.
Bytes configDescriptor(const kvt::ptp::Scenario& s) {
  const uint16_t ps = uint16_t(s.packetSize);
  Bytes b = {9, 2, 39, 0, 1, 1, 0, 0xC0, 50,
             9, 4, 0, 0, 3, 6, 1, 1, 0,
             7, 5, kBulkOut, 2, uint8_t(ps), uint8_t(ps >> 8), 0,
             7, 5, kBulkIn, 2, uint8_t(ps), uint8_t(ps >> 8), 0,
             7, 5, kInterrupt, 3, 64, 0, 8};
  return b;
}

// USB strings are UTF-16 with the low byte first, so each char gets a zero high byte; this suits
// ASCII only. "abc" has length byte 2 + 2 * 3 = 8, and the one-byte length limits the text to 126
// characters.
Bytes stringDescriptor(const std::string& s) {
  Bytes b = {uint8_t(2 + 2 * s.size()), 3};
  for (char c : s) {
    b.push_back(uint8_t(c));
    b.push_back(0);
  }
  return b;
}

}  // namespace

// One URB the client submitted: kept until reaped.
struct Urb {
  IoctlData* urb = nullptr;     // the client's usbdevfs_urb, mirrored
  IoctlData* buffer = nullptr;  // its buffer, mirrored
  uint8_t endpoint = 0;
  int type = 0;
  size_t length = 0;
  // Zero or a negative errno, the form in which usbfs reports a URB's outcome.
  int status = 0;
  Bytes result;  // in-data to hand over at reap
  size_t actual = 0;
  // Set under m by a discard, which also puts the URB in done; the worker must then not complete
  // it again.
  bool discarded = false;
};

struct UmockdevCamera::Impl {
  std::shared_ptr<SimulatedCamera> cam;
  void* testbed = nullptr;
  void* handler = nullptr;
  std::string syspath;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Urb>> pendingIn[2];  // bulk-in, interrupt-in
  std::deque<std::shared_ptr<Urb>> done;
  std::atomic<bool> stop{false};
  std::atomic<bool> gone{false};
  // Zero lets claims through; any other value is the errno they fail with.
  std::atomic<int> claimError{0};
  std::thread workers[2];
  Bytes stash[2];  // data read from the camera for a URB that was discarded meanwhile

  void finish(const std::shared_ptr<Urb>& u) {
    std::lock_guard<std::mutex> l(m);
    done.push_back(u);
  }

  // Serves in-URBs of one endpoint in order; the camera is asked in short waits so a discarded
  // URB is noticed.
  void serve(int which) {
    while (!stop) {
      std::shared_ptr<Urb> u;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return stop || !pendingIn[which].empty(); });
        if (stop) return;
        // The URB stays at the front of the queue while it is served, so that a discard can still
        // find it there.
        u = pendingIn[which].front();
      }
      Bytes buf(u->length);
      PipeResult r;
      // Data kept back from a discarded URB goes out before the camera is asked again, otherwise
      // the client would miss part of the stream.
      if (!stash[which].empty()) {
        r.transferred = std::min(buf.size(), stash[which].size());
        std::memcpy(buf.data(), stash[which].data(), r.transferred);
        stash[which].clear();
      } else {
        for (;;) {
          // The camera is read without holding m, so submits, discards and reaps go on while this
          // waits. A timeout only leads to another round unless the URB was discarded or the
          // worker is to stop.
          r = which == 0 ? cam->bulkIn(buf.data(), buf.size(), 20)
                         : cam->interruptIn(buf.data(), buf.size(), 20);
          if (r.status != PipeStatus::timeout) break;
          std::lock_guard<std::mutex> l(m);
          if (u->discarded || stop) break;
        }
      }
      std::lock_guard<std::mutex> l(m);
      if (!pendingIn[which].empty() && pendingIn[which].front() == u) pendingIn[which].pop_front();
      if (u->discarded) {
        // The bytes have already left the camera, so they are saved for the next URB on this
        // endpoint.
        if (r.status == PipeStatus::ok && r.transferred) stash[which].assign(buf.begin(), buf.begin() + r.transferred);
        continue;  // already completed by the discard
      }
      // A stall becomes EPIPE and a lost device ENODEV, the codes the kernel uses for these;
      // anything else that is not ok counts as a protocol error.
      u->status = r.status == PipeStatus::ok      ? 0
                  : r.status == PipeStatus::stall ? -EPIPE
                  : r.status == PipeStatus::gone  ? -ENODEV
                                                  : -EPROTO;
      u->actual = r.transferred;
      u->result.assign(buf.begin(), buf.begin() + r.transferred);
      done.push_back(u);
    }
  }

  // Answers a control transfer from its 8-byte setup packet, whose two-byte fields are low byte
  // first. Requests not listed here succeed with no data.
  void control(Urb& u) {
    const uint8_t* setup = u.buffer->data;
    const uint8_t type = setup[0], request = setup[1];
    const uint16_t value = uint16_t(setup[2] | (setup[3] << 8));
    const uint16_t len = uint16_t(setup[6] | (setup[7] << 8));
    const auto& s = cam->scenario();
    Bytes reply;
    if (type == 0x80 && request == 6) {
      // The high byte is the descriptor type and the low byte its index: 0x0302 asks for string 2,
      // the model.
      const int dt = value >> 8, index = value & 0xFF;
      if (dt == 1) reply = deviceDescriptor(s);
      else if (dt == 2) reply = configDescriptor(s);
      else if (dt == 3 && index == 0) reply = {4, 3, 0x09, 0x04};
      else if (dt == 3 && index == 1) reply = stringDescriptor(s.manufacturer);
      else if (dt == 3 && index == 2) reply = stringDescriptor(s.model);
      else if (dt == 3 && index == 3) reply = stringDescriptor(s.serial);
    } else if (type == 0xA1 && request == 0x67) {
      reply = {4, 0, 0x01, 0x20};  // still-image class status: OK
    }
    // A host may ask for less than there is, for example the first 9 bytes of the configuration to
    // learn its total length of 39.
    if (reply.size() > len) reply.resize(len);
    // In a usbfs control buffer the data follows the setup packet, yet the actual length counts
    // the data alone: a 9-byte reply makes a result of 17 bytes and an actual of 9.
    u.result.assign(8, 0);
    std::memcpy(u.result.data(), setup, 8);
    u.result.insert(u.result.end(), reply.begin(), reply.end());
    u.actual = reply.size();
    u.status = 0;
  }

  // Returns true when the request was answered through complete(), and false for requests unknown
  // here.
  bool handle(void* client) {
    Api& a = api();
    const unsigned long req = a.getRequest(client);
    IoctlData* arg = a.getArg(client);
    switch (req) {
      case USBDEVFS_GET_CAPABILITIES: {
        // libusb chooses how to split and queue transfers by these flags; the last one tells it
        // that finished URBs can still be reaped once the device is gone.
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        IoctlData* d = a.resolve(arg, 0, 4, nullptr);
        if (d) std::memcpy(d->data, &caps, 4);
        a.complete(client, 0, 0);
        return true;
      }
      case USBDEVFS_CLAIMINTERFACE:
        // A refusal set by refuseClaims() comes before the check for an unplugged device.
        if (claimError) {
          a.complete(client, -1, claimError);
          return true;
        }
        a.complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
        return true;
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_RESETEP:
      case USBDEVFS_RESET:
        a.complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
        return true;
      case USBDEVFS_CLEAR_HALT:
        cam->clearHalt(kvt::ptp::Endpoint::bulkIn);
        a.complete(client, 0, 0);
        return true;
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        // ENODATA says that no kernel driver is bound to the interface, so libusb has nothing to
        // detach.
        a.complete(client, -1, ENODATA);
        return true;
      case USBDEVFS_DISCONNECT_CLAIM:
        // ENOTTY marks the combined request as unsupported; libusb then falls back to a plain
        // claim, which is answered above.
        a.complete(client, -1, ENOTTY);
        return true;
      case USBDEVFS_CONNECTINFO: {
        // Device number 2 agrees with DEVNUM in the record that create() adds.
        usbdevfs_connectinfo ci{2, 0};
        IoctlData* d = a.resolve(arg, 0, sizeof ci, nullptr);
        if (d) std::memcpy(d->data, &ci, sizeof ci);
        a.complete(client, 0, 0);
        return true;
      }
      case USBDEVFS_SUBMITURB: return submit(client, arg);
      case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the client, compared with the address each mirrored
        // URB was read from.
        unsigned long addr = 0;
        std::memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, size_t(arg->dataLen)));
        std::lock_guard<std::mutex> l(m);
        for (auto& q : pendingIn)
          for (auto& u : q)
            if (u->urb->clientAddr == addr && !u->discarded) {
              // The URB is finished here with ENOENT, which libusb takes as cancelled, but stays
              // in pendingIn until its worker removes it. The client may submit the same address
              // again meanwhile, hence the test that skips entries already discarded.
              u->discarded = true;
              u->status = -ENOENT;
              u->actual = 0;
              done.push_back(u);
              a.complete(client, 0, 0);
              return true;
            }
        // A URB that is no longer pending cannot be discarded; its result is left for reap.
        a.complete(client, -1, EINVAL);
        return true;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: return reap(client, arg);
      default:
        return false;
    }
  }

  bool submit(void* client, IoctlData* arg) {
    Api& a = api();
    if (gone) {
      a.complete(client, -1, ENODEV);
      return true;
    }
    IoctlData* urbData = a.resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urbData) {
      a.complete(client, -1, EFAULT);
      return true;
    }
    usbdevfs_urb raw;
    std::memcpy(&raw, urbData->data, sizeof raw);
    auto u = std::make_shared<Urb>();
    // The mirrored URB and its buffer are used long after this ioctl has returned, so a reference
    // is held on each until reap() drops it.
    u->urb = static_cast<IoctlData*>(a.ref(urbData));
    // The buffer field holds a client address; resolving it at that offset gives a local copy of
    // the memory. A zero-length transfer has no buffer.
    u->buffer = raw.buffer_length > 0
                    ? a.resolve(urbData, offsetof(usbdevfs_urb, buffer), size_t(raw.buffer_length), nullptr)
                    : nullptr;
    if (u->buffer) a.ref(u->buffer);
    u->endpoint = raw.endpoint;
    u->type = raw.type;
    u->length = size_t(raw.buffer_length);
    if (raw.type == USBDEVFS_URB_TYPE_CONTROL) {
      control(*u);
      finish(u);
    } else if ((raw.endpoint & 0x80) == 0) {
      // Data out is handed to the camera within the submit, so its result is ready for the next
      // reap.
      const PipeResult r = cam->bulkOut(u->buffer ? u->buffer->data : nullptr, u->length);
      u->status = r.status == PipeStatus::ok ? 0 : r.status == PipeStatus::gone ? -ENODEV : -EPIPE;
      u->actual = r.transferred;
      finish(u);
    } else {
      std::lock_guard<std::mutex> l(m);
      pendingIn[raw.endpoint == kInterrupt ? 1 : 0].push_back(u);
      // Both workers wait on the same condition variable, so waking just one could wake the wrong
      // one.
      cv.notify_all();
    }
    // This only confirms the submit; the outcome of the transfer reaches the client through
    // reap().
    a.complete(client, 0, 0);
    return true;
  }

  bool reap(void* client, IoctlData* arg) {
    Api& a = api();
    std::shared_ptr<Urb> u;
    {
      std::lock_guard<std::mutex> l(m);
      if (!done.empty()) {
        u = done.front();
        done.pop_front();
      }
    }
    if (!u) {
      // ENODEV is given only when done is empty, so URBs that finished before an unplug are still
      // handed out first.
      a.complete(client, -1, gone ? ENODEV : EAGAIN);
      return true;
    }
    // Only in-data and control replies have a result to copy, cut to the length the client gave.
    if (u->buffer && !u->result.empty())
      std::memcpy(u->buffer->data, u->result.data(), std::min(u->result.size(), u->length));
    auto* raw = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
    raw->status = u->status;
    raw->actual_length = int(u->actual);
    IoctlData* slot = a.resolve(arg, 0, sizeof(void*), nullptr);
    // The client passed the address of a pointer; it is set to the URB being returned.
    if (slot) a.setPtr(slot, 0, u->urb);
    a.complete(client, 0, 0);
    // The references from submit() are dropped only after the completion, so the mirrors are still
    // alive while the answer goes out.
    if (u->buffer) a.unref(u->buffer);
    a.unref(u->urb);
    return true;
  }
};

namespace {

// The plain function a GObject signal can call: the last argument is the Impl given when
// connecting, and 1 reports the request as handled.
int handleIoctl(void*, void* client, void* self) {
  return static_cast<UmockdevCamera::Impl*>(self)->handle(client) ? 1 : 0;
}

}  // namespace

bool UmockdevCamera::inMockEnvironment() {
  // The preload library is in place; the test bed itself comes with create().
  const char* preload = std::getenv("LD_PRELOAD");
  // A substring match, because the variable may hold a full path or several libraries.
  return preload && std::strstr(preload, "libumockdev-preload");
}

std::unique_ptr<UmockdevCamera> UmockdevCamera::create(std::shared_ptr<SimulatedCamera> camera,
                                                      std::string* why) {
  Api& a = api();
  if (!a.lib && !a.load(why)) return nullptr;
  if (!inMockEnvironment()) {
    *why = "not running under umockdev-wrapper";
    return nullptr;
  }
  std::unique_ptr<UmockdevCamera> c(new UmockdevCamera());
  c->camera_ = camera;
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  im.cam = camera;
  im.testbed = a.testbedNew();
  const auto& s = camera->scenario();
  // The sysfs descriptors file holds the device descriptor directly followed by the configuration,
  // here 18 + 39 = 57 bytes.
  Bytes desc = deviceDescriptor(s);
  const Bytes cfg = configDescriptor(s);
  desc.insert(desc.end(), cfg.begin(), cfg.end());
  char ids[64];
  // Ids are written as four hex digits, so 0x12 becomes 0012.
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", s.vendorId, s.productId);
  // The device in umockdev's record format; "N:" makes the device node.
  const std::string record = std::string("P: /devices/") + kSysName + "\n" +
                             "N: bus/usb/001/002\n"
                             "E: DEVNAME=" + kDevNode + "\n"
                             "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=002\n"
                             "A: busnum=1\nA: devnum=2\nA: speed=480\nA: dev=189:1\n"
                             "A: bConfigurationValue=1\nA: bNumConfigurations=1\n" + ids +
                             "A: manufacturer=" + s.manufacturer + "\nA: product=" + s.model +
                             "\nA: serial=" + s.serial + "\nH: descriptors=" +
                             kvt::ptp::hexBytes(desc) + "\n";
  if (!a.addFromString(im.testbed, record.c_str(), nullptr)) {
    *why = "umockdev could not add the device";
    return nullptr;
  }
  im.syspath = std::string("/sys/devices/") + kSysName;
  im.handler = a.ioctlBaseNew();
  // Connected before the handler is attached to the device node, so no request arrives without
  // someone to answer it.
  a.signalConnect(im.handler, "handle-ioctl", reinterpret_cast<void*>(&handleIoctl), &im, nullptr, 0);
  if (!a.attachIoctl(im.testbed, kDevNode, im.handler, nullptr)) {
    *why = "umockdev could not attach the ioctl handler";
    return nullptr;
  }
  // The threads start after the last step that can fail, so a failed create() has none to join.
  // The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 2; ++i) im.workers[i] = std::thread([&im, i] { im.serve(i); });
  return c;
}

void UmockdevCamera::refuseClaims(int error) { impl_->claimError = error; }

void UmockdevCamera::unplug() {
  Impl& im = *impl_;
  // Set first, so that new submits already fail with ENODEV while the camera and the device node
  // are being taken away.
  im.gone = true;
  camera_->unplug();
  // The event is sent while the test bed still has the device; removing it comes last.
  api().uevent(im.testbed, im.syspath.c_str(), "remove");
  api().removeDevice(im.testbed, im.syspath.c_str());
}

UmockdevCamera::~UmockdevCamera() {
  if (!impl_) return;
  impl_->stop = true;
  impl_->cv.notify_all();
  // Workers that were never started, after a create() that failed early, are not joinable and are
  // passed over.
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
  // The test bed's handler thread may still call us; the objects stay for the process's life.
}

}  // namespace kvtest
