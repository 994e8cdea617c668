// The camera SDK loader: opens <folder>/XAPI.bundle at run time, binds its 42 functions by name and
// offers one thin forwarder per call. Nothing else in the program reaches the SDK. A forwarder does
// not test its pointer: none is called unless fsdk_load succeeded.
#pragma once

#include <cstddef>

#include "tether/vendors/fuji/FujiSdkAbi.hpp"

namespace kvt::fuji {

// 0 loaded (or already loaded), 1 bundle not found, 2 bundle not loadable, 3 an entry point
// missing; the failure text goes into `text` (cut to `size`, always terminated).
int fsdk_load(const char* folder, char* text, size_t size);

sdk_int fsdk_init();
sdk_int fsdk_exit();
sdk_int fsdk_version(char* buf256);
sdk_int fsdk_detect(sdk_int interfaceCode, sdk_int* count);
sdk_int fsdk_append(sdk_int interfaceCode, sdk_int* count, fsdk_camera* cameras);
// The device text is cut to 63 bytes.
sdk_int fsdk_open(const char* device, sdk_handle* handle, sdk_int* mode);
sdk_int fsdk_close(sdk_handle h);
sdk_int fsdk_error(sdk_handle h, sdk_int* api, sdk_int* err);
sdk_int fsdk_device_info(sdk_handle h, uint8_t* record);
sdk_int fsdk_lens_info(sdk_handle h, uint8_t* record);
sdk_int fsdk_set_priority(sdk_handle h, sdk_int mode);
sdk_int fsdk_get_priority(sdk_handle h, sdk_int* mode);
sdk_int fsdk_release(sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status);
sdk_int fsdk_release_ex(sdk_handle h, sdk_int mode, sdk_int* shots, sdk_int* status);
sdk_int fsdk_read_image_info(sdk_handle h, uint8_t* record);
sdk_int fsdk_read_image(sdk_handle h, uint8_t* buffer, sdk_int size);
sdk_int fsdk_delete_image(sdk_handle h);
sdk_int fsdk_set_media_record(sdk_handle h, sdk_int mode);

sdk_int fsdk_cap_shutter(sdk_handle h, sdk_int* count, sdk_int* list, sdk_int* bulbCapable);
sdk_int fsdk_set_shutter(sdk_handle h, sdk_int speed, sdk_int bulb);
sdk_int fsdk_get_shutter(sdk_handle h, sdk_int* speed, sdk_int* bulb);
sdk_int fsdk_cap_sensitivity(sdk_handle h, sdk_int* count, sdk_int* list);
sdk_int fsdk_set_sensitivity(sdk_handle h, sdk_int value);
sdk_int fsdk_get_sensitivity(sdk_handle h, sdk_int* value);
sdk_int fsdk_cap_aperture(sdk_handle h, sdk_int zoomPos, sdk_int* count, sdk_int* list);
sdk_int fsdk_set_aperture(sdk_handle h, sdk_int value);
sdk_int fsdk_get_aperture(sdk_handle h, sdk_int* value);
sdk_int fsdk_get_zoom_pos(sdk_handle h, sdk_int* pos);
sdk_int fsdk_cap_exposure_bias(sdk_handle h, sdk_int* count, sdk_int* list);
sdk_int fsdk_set_exposure_bias(sdk_handle h, sdk_int value);
sdk_int fsdk_get_exposure_bias(sdk_handle h, sdk_int* value);
sdk_int fsdk_cap_ae_mode(sdk_handle h, sdk_int* count, sdk_int* list);
sdk_int fsdk_set_ae_mode(sdk_handle h, sdk_int value);
sdk_int fsdk_get_ae_mode(sdk_handle h, sdk_int* value);
sdk_int fsdk_cap_wb_mode(sdk_handle h, sdk_int* count, sdk_int* list);
sdk_int fsdk_set_wb_mode(sdk_handle h, sdk_int value);
sdk_int fsdk_get_wb_mode(sdk_handle h, sdk_int* value);

sdk_int fsdk_set_prop0(sdk_handle h, sdk_int api, sdk_int param);
sdk_int fsdk_set_prop1(sdk_handle h, sdk_int api, sdk_int param, sdk_int value);
sdk_int fsdk_get_prop1(sdk_handle h, sdk_int api, sdk_int param, sdk_int* value);
sdk_int fsdk_get_prop8(sdk_handle h, sdk_int api, sdk_int param, sdk_int* values8);
sdk_int fsdk_cap_list(sdk_handle h, sdk_int api, sdk_int param, sdk_int* count, sdk_int* list);
// Sets list[0] = 64 and list[1] = 65536 before the call; the list has eight entries.
sdk_int fsdk_cap_focus_pos(sdk_handle h, sdk_int api, sdk_int param, sdk_int* list8);

}  // namespace kvt::fuji
