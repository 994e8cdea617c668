#include "engine/pipeline/printfilm/PrintFilmLUTLoader.hpp"

#include <optional>
#include <vector>

#include "engine/pipeline/printfilm/PrintFilmCubeParser.hpp"

namespace kv {
namespace {

// A 128^3 lattice written with generous spacing stays well below this; anything larger is no look.
constexpr size_t kMaxCubeFileBytes = size_t{256} << 20;

}  // namespace

std::optional<std::string_view> printFilmLUTResourceName(PrintFilmLook look) {
  switch (look) {
    case PrintFilmLook::none: return std::nullopt;
    case PrintFilmLook::kodak2383D55: return "Tarnovelsmith_Kodak2383_D55";
    case PrintFilmLook::kodak2383D60: return "Tarnovelsmith_Kodak2383_D60";
    case PrintFilmLook::kodak2383D65: return "Tarnovelsmith_Kodak2383_D65";
    case PrintFilmLook::fujifilm3513D55: return "Tarnovelsmith_Fujifilm3513_D55";
    case PrintFilmLook::fujifilm3513D60: return "Tarnovelsmith_Fujifilm3513_D60";
    case PrintFilmLook::fujifilm3513D65: return "Tarnovelsmith_Fujifilm3513_D65";
  }
  return std::nullopt;
}

PrintFilmLUTTable loadPrintFilmLUTs(const PrintFilmLUTRoots& roots) {
  const auto looks = allCases<PrintFilmLook>();
  std::vector<std::optional<PrintFilmColorCube>> cubes(looks.size());
  // Six files of about 1 MB of text each: parsed side by side (31 ms on one thread at start-up).
#pragma omp parallel for schedule(dynamic)
  for (size_t i = 0; i < looks.size(); ++i) {
    const auto name = printFilmLUTResourceName(looks[i]);
    if (!name) continue;
    const auto path = printFilmLUTURL(*name, roots);
    if (!path) continue;
    const auto text = readUTF8TextFile(*path, kMaxCubeFileBytes);
    if (!text) continue;
    cubes[i] = parseCubeLUT(*text);
  }
  PrintFilmLUTTable table;
  for (size_t i = 0; i < looks.size(); ++i)
    if (cubes[i]) table.emplace(looks[i], std::move(*cubes[i]));
  return table;
}

}  // namespace kv
