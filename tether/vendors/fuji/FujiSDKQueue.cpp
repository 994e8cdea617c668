/*
 * Supplies the shared SDK queue and reads the SDK's last error, either as a bare number or as text
 * with a meaning from a fixed table.
 */
#include "tether/vendors/fuji/FujiSDKQueue.hpp"

#include <cstdio>

#include "tether/vendors/fuji/FujiSdk.hpp"

namespace kvt::fuji {

loop::SerialQueue& fujiSDKQueue() {
  static loop::SerialQueue* queue = new loop::SerialQueue("korvalinde.fuji-sdk");
  return *queue;
}

namespace {

// Null for a code outside the table; the text then carries the numbers alone.
const char* meaningOf(sdk_int err) {
  switch (err) {
    case 0x1001: return "順序不對";
    case 0x1002: return "參數";
    case 0x1003: return "相機無效";
    case 0x1004: return "載入程式庫";
    case 0x1005: return "不支援";
    case 0x1006: return "相機忙";
    case 0x1007: return "對焦逾時";
    case 0x1008: return "拍攝錯誤";
    case 0x1009: return "緩衝滿了";
    case 0x1010: return "待機";
    case 0x1011: return "沒驅動";
    case 0x1012: return "沒有這台相機的模組";
    case 0x1013: return "API 不存在";
    case 0x1014: return "API 版本不合";
    case 0x1015: return "請把相機 USB 模式設成 USB 聯機拍攝";
    case 0x1016: return "強制模式忙";
    case 0x1017: return "別的功能在跑";
    case 0x2001: return "通訊錯誤";
    case 0x2002: return "逾時";
    case 0x2003: return "組合不合";
    case 0x2004: return "寫入錯誤";
    case 0x2005: return "記憶卡滿了";
    case 0x2006: return "硬體錯誤";
    case 0x2007: return "內部錯誤";
    case 0x2008: return "記憶體滿了";
    default: return nullptr;
  }
}

}  // namespace

std::string fujiSDKErrorText(sdk_handle h) {
  // Zeroed first, so an SDK that writes nothing yields zeros instead of stray values.
  sdk_int api = 0, err = 0;
  fsdk_error(h, &api, &err);
  char text[96];
  // Codes are padded to at least four hex digits: api 1 with err 0x1006 gives "SDK api=0x0001
  // err=0x1006（相機忙）". Even two 16-digit values need under 60 bytes.
  std::snprintf(text, sizeof text, "SDK api=0x%04lx err=0x%04lx", static_cast<unsigned long>(api),
                static_cast<unsigned long>(err));
  std::string out = text;
  if (const char* meaning = meaningOf(err)) out += std::string("（") + meaning + "）";
  return out;
}

sdk_int fujiSDKErrorCode(sdk_handle h) {
  sdk_int api = 0, err = 0;
  fsdk_error(h, &api, &err);
  return err;
}

}  // namespace kvt::fuji
