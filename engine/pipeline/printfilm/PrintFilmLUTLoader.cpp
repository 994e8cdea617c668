/*
 * Keeps one slot per look, filled on first use, and offers map-like access to them. A lookup goes
 * from the look to its slot index and through the slot's once flag to readCube, which chains name,
 * path, text and parsed cube and gives up at the first step that yields nothing. Copies of a table
 * share one State, so a look loaded through one copy is there for the others. Iterators and
 * returned references point into that State without owning it, so some copy of the table must
 * outlive them.
 */
#include "engine/pipeline/printfilm/PrintFilmLUTLoader.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/pipeline/printfilm/PrintFilmCubeParser.hpp"

namespace kv {
namespace {

// A 128^3 lattice written with generous spacing stays well below this; anything larger is no look.
constexpr size_t kMaxCubeFileBytes = size_t{256} << 20;

std::optional<PrintFilmColorCube> readCube(PrintFilmLook look, const PrintFilmLUTRoots& roots) {
  const auto name = printFilmLUTResourceName(look);
  if (!name) return std::nullopt;
  const auto path = printFilmLUTURL(*name, roots);
  if (!path) return std::nullopt;
  const auto text = readUTF8TextFile(*path, kMaxCubeFileBytes);
  if (!text) return std::nullopt;
  return parseCubeLUT(*text);
}

}  // namespace

// One slot per look, in declaration order.
struct PrintFilmLUTTable::State {
  // A once_flag can be neither copied nor moved, so the vector gets its full length in the
  // constructor and must not grow. `entry` is written only inside call_once.
  struct Slot {
    std::once_flag once;
    std::optional<Entry> entry;
  };
  State(PrintFilmLUTRoots r, size_t looks) : roots(std::move(r)), slots(looks) {}
  const PrintFilmLUTRoots roots;
  std::vector<Slot> slots;

  // A look missing from the list gives slots.size(), which find turns into end().
  size_t slotOf(PrintFilmLook look) const {
    const auto looks = allCases<PrintFilmLook>();
    for (size_t i = 0; i < looks.size(); ++i)
      if (looks[i] == look) return i;
    return slots.size();
  }
  // Callers that arrive during a load wait for it to finish. A look that yields no cube leaves the
  // entry empty with the flag set, so it is not tried again; an exception leaves the flag unset
  // and the next call retries.
  const std::optional<Entry>& load(size_t i) {
    Slot& s = slots[i];
    std::call_once(s.once, [&] {
      const PrintFilmLook look = allCases<PrintFilmLook>()[i];
      if (auto cube = readCube(look, roots)) s.entry.emplace(look, std::move(*cube));
    });
    return s.entry;
  }
  // Safe to split between threads because each iteration touches only its own slot and flag.
  void loadAll() {
    // Side by side: about 7 ms of parsing each.
#pragma omp parallel for schedule(dynamic)
    for (size_t i = 0; i < slots.size(); ++i) load(i);
  }
  // The first slot from `i` on that holds a look (all loaded).
  size_t nextLoaded(size_t i) const {
    while (i < slots.size() && !slots[i].entry) ++i;
    // With no loaded slot left this is slots.size(), the same index end() carries, so loops stop
    // there.
    return i;
  }
};

PrintFilmLUTTable::PrintFilmLUTTable(PrintFilmLUTRoots roots)
    : state_(std::make_shared<State>(std::move(roots), allCases<PrintFilmLook>().size())) {}

PrintFilmLUTTable::const_iterator PrintFilmLUTTable::find(PrintFilmLook look) const {
  if (!state_) return end();
  const size_t i = state_->slotOf(look);
  // The index test must come first, since load does not check its argument.
  if (i >= state_->slots.size() || !state_->load(i)) return end();
  return const_iterator(state_.get(), i);
}

PrintFilmLUTTable::const_iterator PrintFilmLUTTable::begin() const {
  if (!state_) return end();
  state_->loadAll();
  return const_iterator(state_.get(), state_->nextLoaded(0));
}

PrintFilmLUTTable::const_iterator PrintFilmLUTTable::end() const {
  // Iterators compare by index alone. A table without State uses 0 for both begin and end, so a
  // loop over it does not run.
  return const_iterator(state_.get(), state_ ? state_->slots.size() : 0);
}

bool PrintFilmLUTTable::empty() const {
  if (!state_) return true;
  for (size_t i = 0; i < state_->slots.size(); ++i)
    if (state_->load(i)) return false;
  return true;
}

size_t PrintFilmLUTTable::size() const {
  size_t n = 0;
  // begin() loads every look, so counting costs a full load the first time.
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

size_t PrintFilmLUTTable::count(PrintFilmLook look) const { return find(look) == end() ? 0 : 1; }

const PrintFilmColorCube& PrintFilmLUTTable::at(PrintFilmLook look) const {
  const auto it = find(look);
  if (it == end()) throw std::out_of_range("no such print-film look");
  return it->second;
}

const PrintFilmLUTTable::Entry& PrintFilmLUTTable::const_iterator::operator*() const {
  return *state_->slots[at_].entry;
}

// Skips empty slots but loads nothing itself; a full walk has to start from begin(), which has
// loaded them all.
PrintFilmLUTTable::const_iterator& PrintFilmLUTTable::const_iterator::operator++() {
  at_ = state_->nextLoaded(at_ + 1);
  return *this;
}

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
  // Reached only by a value outside the cases above.
  return std::nullopt;
}

PrintFilmLUTTable loadPrintFilmLUTs(const PrintFilmLUTRoots& roots) { return PrintFilmLUTTable(roots); }

}  // namespace kv
