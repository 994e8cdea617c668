// Texts of the camera SDK: its error codes as the messages show them, and the fixed-size character
// buffers it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvt::canon {

// "EDSDK 0x%04x", followed for the known codes by their meaning between full-width parentheses.
std::string edsErrorText(int32_t code);

// The bytes up to the first NUL (or the whole buffer), as UTF-8 with invalid sequences replaced.
std::string stringFromCBuffer(const char* buffer, size_t size);

}  // namespace kvt::canon
