#pragma once
// The print-film looks' table. Each look's ".cube" file (about 1 MB of text) is found and parsed
// when the look is first asked for, once, under a guard of its own: a job that uses no look never
// reads them, and any thread may ask.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/pipeline/printfilm/PrintFilmColorCube.hpp"
#include "engine/pipeline/printfilm/PrintFilmLUTSearch.hpp"
#include "engine/protocol/SettingEnums.hpp"

namespace kv {

class PrintFilmLUTTable {
 public:
  using Entry = std::pair<const PrintFilmLook, PrintFilmColorCube>;
  class const_iterator;

  PrintFilmLUTTable() = default;  // no looks
  explicit PrintFilmLUTTable(PrintFilmLUTRoots roots);

  const_iterator find(PrintFilmLook look) const;  // loads that look only
  const_iterator begin() const;                   // loads every look, side by side
  const_iterator end() const;
  bool empty() const;  // loads looks in order until one loads
  size_t size() const;
  size_t count(PrintFilmLook look) const;
  const PrintFilmColorCube& at(PrintFilmLook look) const;  // std::out_of_range for a look that did not load

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The looks that loaded, in declaration order.
class PrintFilmLUTTable::const_iterator {
 public:
  const Entry& operator*() const;
  const Entry* operator->() const { return &**this; }
  const_iterator& operator++();
  bool operator==(const const_iterator& o) const { return at_ == o.at_; }

 private:
  friend class PrintFilmLUTTable;
  const_iterator(const State* state, size_t at) : state_(state), at_(at) {}
  const State* state_;
  size_t at_;
};

// Resource name of a look's ".cube" file (without the extension); nothing for `none`.
std::optional<std::string_view> printFilmLUTResourceName(PrintFilmLook look);

// One entry per look whose file is found, readable UTF-8 and a valid cube; never fails.
PrintFilmLUTTable loadPrintFilmLUTs(const PrintFilmLUTRoots& roots = printFilmLUTRootsOfExecutable());

}  // namespace kv
