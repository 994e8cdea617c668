// PTP codes this layer and its callers use by name.
#pragma once

#include <cstdint>

namespace kvt::ptp {

// The type field of a header, at byte 4. parsePTPResponse accepts only kResponse, and
// commandContainer builds only kCommand.
enum ContainerType : uint16_t { kCommand = 1, kData = 2, kResponse = 3, kEvent = 4 };

namespace op {
// Operation codes fill the 16-bit code field of a command container.
constexpr uint16_t GetDeviceInfo = 0x1001, OpenSession = 0x1002, CloseSession = 0x1003,
                   GetStorageIDs = 0x1004, GetStorageInfo = 0x1005, GetObjectHandles = 0x1007,
                   GetObjectInfo = 0x1008, GetObject = 0x1009, DeleteObject = 0x100B,
                   InitiateCapture = 0x100E, GetDevicePropDesc = 0x1014,
                   GetDevicePropValue = 0x1015, SetDevicePropValue = 0x1016,
                   TerminateOpenCapture = 0x1018, InitiateOpenCapture = 0x101C;
}  // namespace op

namespace rc {
// Response codes sit in the same header field as operations and events, so check the container's
// type before comparing the code.
constexpr uint16_t OK = 0x2001, GeneralError = 0x2002, SessionNotOpen = 0x2003,
                   OperationNotSupported = 0x2005, InvalidObjectHandle = 0x2009,
                   DevicePropNotSupported = 0x200A, AccessDenied = 0x200F, DeviceBusy = 0x2019,
                   SessionAlreadyOpen = 0x201E;
}  // namespace rc

namespace ev {
// Event codes here lie in 0x40xx, apart from the operations in 0x10xx and the responses in 0x20xx.
constexpr uint16_t ObjectAdded = 0x4002, ObjectRemoved = 0x4003, StoreAdded = 0x4004,
                   StoreRemoved = 0x4005, DevicePropChanged = 0x4006, StorageInfoChanged = 0x400C,
                   CaptureComplete = 0x400D;
}  // namespace ev

// Marks a folder-like object rather than a picture.
constexpr uint16_t kFormatAssociation = 0x3001;
// A wildcard given in place of a storage id, not the id of one store.
constexpr uint32_t kAllStorages = 0xFFFFFFFF;

}  // namespace kvt::ptp
