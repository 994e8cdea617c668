#pragma once
// The print-film looks' table, filled once when the shared pipeline is made.
#include <map>
#include <optional>
#include <string_view>

#include "engine/pipeline/printfilm/PrintFilmColorCube.hpp"
#include "engine/pipeline/printfilm/PrintFilmLUTSearch.hpp"
#include "engine/protocol/SettingEnums.hpp"

namespace kv {

using PrintFilmLUTTable = std::map<PrintFilmLook, PrintFilmColorCube>;

// Resource name of a look's ".cube" file (without the extension); nothing for `none`.
std::optional<std::string_view> printFilmLUTResourceName(PrintFilmLook look);

// One entry per look whose file is found, readable UTF-8 and a valid cube; never fails.
PrintFilmLUTTable loadPrintFilmLUTs(const PrintFilmLUTRoots& roots = printFilmLUTRootsOfExecutable());

}  // namespace kv
