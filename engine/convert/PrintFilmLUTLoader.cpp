/*
 * Builds the table of print-film cubes by taking each look from resource name to path, to text, to
 * parsed cube. A look that fails at any step is skipped without an error, so a missing or
 * unreadable file costs just that look. applyPrintFilmLook finds no entry for it and returns its
 * image unchanged.
 */
#include "engine/convert/PrintFilmLUTLoader.hpp"

#include "engine/convert/PrintFilmCubeParser.hpp"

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
  // Reached when the value matches no case, for example an integer cast to the enum; the loader
  // then skips it as it skips none.
  return std::nullopt;
}

PrintFilmLUTTable loadPrintFilmLUTs(const PrintFilmLUTRoots& roots) {
  PrintFilmLUTTable table;
  for (const PrintFilmLook look : allCases<PrintFilmLook>()) {
    const auto name = printFilmLUTResourceName(look);
    if (!name) continue;
    const auto path = printFilmLUTURL(*name, roots);
    if (!path) continue;
    const auto text = readUTF8TextFile(*path, kMaxCubeFileBytes);
    if (!text) continue;
    auto cube = parseCubeLUT(*text);
    if (!cube) continue;
    table.emplace(look, std::move(*cube));
  }
  return table;
}

}  // namespace kv
