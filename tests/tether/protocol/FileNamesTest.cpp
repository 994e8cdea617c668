/*
 * Checks how a requested file name becomes a free path inside one folder, and how a hex code is
 * read from text. The folder tests put real entries on disk first, because whether a name is free
 * depends on what the folder holds.
 */
#include "tether/protocol/FileNames.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("kvt-names-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
};

}  // namespace

TEST(UniqueDestination, NumbersTheBaseBeforeTheLastExtension) {
  Scratch s;
  s.touch("DSCF0001.RAF");
  s.touch("DSCF0001_2.RAF");
  s.touch("notes");
  s.touch("a.tar.gz");
  fs::create_directory(s.dir / "folder");
  // The link's target does not exist, so a lookup that follows links would call this name free. It
  // still has to count as taken.
  fs::create_symlink(s.dir / "nowhere", s.dir / "dangling.jpg");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"DSCF0002.RAF", "DSCF0002.RAF"},
      {"DSCF0001.RAF", "DSCF0001_3.RAF"},
      {"notes", "notes_2"},
      {"a.tar.gz", "a.tar_2.gz"},
      {"folder", "folder_2"},
      {"dangling.jpg", "dangling_2.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvt::uniqueDestination(s.dir, c.name), s.dir / c.want) << c.name;
}

TEST(UniqueDestination, ANameNeverLeadsOutOfTheFolder) {
  Scratch s;
  // Separators and NUL become underscores, so the dots in "../../etc/passwd" lose their meaning.
  // The explicit length 7 keeps the NUL inside the string instead of ending it there.
  struct Case {
    std::string name;
    const char* want;
  } cases[] = {
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"/abs/x.jpg", "_abs_x.jpg"},
      {"..", "unnamed"},
      {".", "unnamed"},
      {"", "unnamed"},
      {std::string("a\0b.jpg", 7), "a_b.jpg"},
  };
  for (const auto& c : cases) {
    const fs::path p = kvt::uniqueDestination(s.dir, c.name);
    EXPECT_EQ(p, s.dir / c.want) << c.name;
    EXPECT_EQ(p.parent_path(), s.dir) << c.name;
  }
}

TEST(ParseHexCode, AcceptsAnOptionalPrefixAndSixteenBits) {
  // A single plus sign may follow the prefix, as in "0x+1". "10000" fails because it needs 17
  // bits.
  struct Case {
    const char* text;
    std::optional<uint16_t> want;
  } cases[] = {
      {"0x500d", 0x500D}, {"500D", 0x500D}, {"0X500D", 0x500D}, {"+d001", 0xD001}, {"0x+1", 0x1},
      {"ffff", 0xFFFF},   {"0x", std::nullopt}, {"", std::nullopt}, {"10000", std::nullopt},
      {"g1", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt}, {"-1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kvt::parseHexCode(c.text), c.want) << c.text;
}
