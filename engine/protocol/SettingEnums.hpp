// The six setting enumerations. In JSON each case is its display label, matched byte for byte.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kv {

enum class NegativeType { color, blackAndWhite, positive };
enum class ScanIllumination { automatic, standard, rgbBacklight };
enum class FilmProfile { automatic, generic, vision3, ektar100, phoenixII };
enum class ColorModel { neutral, ra4Neutral, frontier, noritsu, kodak2383 };
enum class ToneProfile { linearGamma, soft, standard };
enum class PrintFilmLook {
  none,
  kodak2383D55,
  kodak2383D60,
  kodak2383D65,
  fujifilm3513D55,
  fujifilm3513D60,
  fujifilm3513D65
};

std::string_view label(NegativeType c);
std::string_view label(ScanIllumination c);
std::string_view label(FilmProfile c);
std::string_view label(ColorModel c);
std::string_view label(ToneProfile c);
std::string_view label(PrintFilmLook c);

// The case whose label equals `text` exactly; nothing for any other text.
template <class E>
std::optional<E> fromLabel(std::string_view text);

// Every case in declaration order.
template <class E>
std::span<const E> allCases();

}  // namespace kv
