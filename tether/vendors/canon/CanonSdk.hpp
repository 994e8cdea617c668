// The camera SDK behind a flat C interface: csdk_load opens the SDK library from a folder and binds
// its entry points by name; every other function forwards one call and answers the SDK's result,
// or 2 (the SDK's internal-error code) when that entry point was not found. The three event
// callbacks are installed through trampolines, so only one camera listens at a time.
//
// csdk_load and csdk_init run once on the main thread; csdk_set_handlers and csdk_clear_handlers
// on the main thread; everything else on the one serial SDK queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tether/vendors/canon/CanonSdkAbi.hpp"

extern "C" {

// 0 when the library is loaded and every name bound; -1 with a message in errbuf otherwise. Once
// the library has loaded it stays loaded (also when names were missing) and later calls answer 0.
int csdk_load(const char* dir, char* errbuf, size_t errsize);

csdk_error csdk_init();
csdk_error csdk_terminate();
csdk_error csdk_camera_list(csdk_ref* outList);
csdk_error csdk_child_count(csdk_ref list, int32_t* outCount);
csdk_error csdk_child_at(csdk_ref list, int32_t index, csdk_ref* outCamera);
// A null reference answers 0 without reaching the SDK.
csdk_error csdk_release(csdk_ref ref);
csdk_error csdk_device_info(csdk_ref camera, csdk_device_info_t* outInfo);
csdk_error csdk_open(csdk_ref camera);
csdk_error csdk_close(csdk_ref camera);
csdk_error csdk_get_prop(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size, void* outData);
csdk_error csdk_set_prop(csdk_ref ref, uint32_t propertyId, int32_t param, uint32_t size, const void* data);
csdk_error csdk_prop_desc(csdk_ref ref, uint32_t propertyId, csdk_prop_desc_t* outDesc);
csdk_error csdk_send_command(csdk_ref camera, uint32_t command, int32_t param);
csdk_error csdk_set_capacity(csdk_ref camera, int32_t freeClusters, int32_t bytesPerSector, int32_t reset);
csdk_error csdk_item_info(csdk_ref item, csdk_item_info_t* outInfo);
csdk_error csdk_memory_stream(uint64_t size, csdk_ref* outStream);
csdk_error csdk_download(csdk_ref item, uint64_t size, csdk_ref stream);
csdk_error csdk_download_complete(csdk_ref item);
csdk_error csdk_download_cancel(csdk_ref item);
csdk_error csdk_stream_pointer(csdk_ref stream, void** outPointer);
csdk_error csdk_stream_length(csdk_ref stream, uint64_t* outLength);
csdk_error csdk_evf_ref(csdk_ref stream, csdk_ref* outEvfImage);
csdk_error csdk_download_evf(csdk_ref camera, csdk_ref evfImage);

// Stores the callbacks, then installs the object, property and state trampolines in this order;
// the first failing installation is answered and the later ones are not tried.
csdk_error csdk_set_handlers(csdk_ref camera, void* context, csdk_object_callback onObject,
                             csdk_property_callback onProperty, csdk_state_callback onState);
// Forgets the callbacks and installs null handlers; answers the result of the state installer.
csdk_error csdk_clear_handlers(csdk_ref camera);

}  // extern "C"
