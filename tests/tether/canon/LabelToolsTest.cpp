// The one-shot label tools, run as the program is run.
#include <gtest/gtest.h>

#include "../host/TetherProcess.hpp"

using namespace kvtest;

namespace {

struct ToolCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status;
  std::string err;
};

}  // namespace

TEST(LabelTools, PrintTheirLinesAndExit) {
  const ToolCase cases[] = {
      {"ptp values in 1/10000 s", {"--shutter-label", "ptp", "80"}, "80\t1/125\n", 0, ""},
      {"fuji table, unreadable codes skipped", {"--shutter-label", "fuji", "abc", "7812", "+x", "-"}, "7812\t1/125\n", 0, ""},
      {"fuji with no codes", {"--shutter-label", "fuji"}, "", 0, ""},
      {"canon labels, then the fuji table",
       {"--shutter-label", "canon", "30000000", "1563", "+16", "7812", "500000"},
       "30000000\t30 s\n1563\t1/640\n16\t1/64000\n7812\t1/125\n500000\t1/2\n", 0, ""},
      {"anything before the option is ignored", {"--mock", "x.jpg", "--shutter-label", "ptp", "-5", "2500"},
       "-5\t?\n2500\t1/4\n", 0, ""},
      {"both options: the shutter tool runs", {"--canon-label", "tv", "--shutter-label", "ptp", "80"}, "80\t1/125\n", 0, ""},
      {"canon tv", {"--canon-label", "tv", "0x0C", "12", "0x38", "0x11"},
       "0x0C\t4294967295\tBulb\n12\t4294967295\tBulb\n0x38\t1000000\t1 s\n0x11\t-\t-\n", 0, ""},
      {"canon ev", {"--canon-label", "ev", "0x08", "0xF5", "0xfd"}, "0x08\t1000\t+1.0 EV\n0xF5\t-1333\t-1.3 EV\n0xfd\t-333\t-0.3 EV\n", 0, ""},
      {"canon ae", {"--canon-label", "ae", "4", "9"}, "4\t32833\tB 門\n9\t2\t自動\n", 0, ""},
      {"canon wb", {"--canon-label", "wb", "2", "7"}, "2\t32774\t陰天\n7\t-\t-\n", 0, ""},
      {"canon iso and av", {"--canon-label", "iso", "zz", "0x", "0X58", "4294967296", "0x58"},
       "zz\t?\t?\n0x\t?\t?\n0X58\t?\t?\n4294967296\t?\t?\n0x58\t400\tISO 400\n", 0, ""},
      {"canon quality", {"--canon-label", "quality", "0x00630012"}, "0x00630012\t21\tNORMAL+CRAW\n", 0, ""},
      {"canon av", {"--canon-label", "av", "0x20", "0x80"}, "0x20\t280\tf/2.8\n0x80\t330\tf/3.3\n", 0, ""},
      {"unknown property", {"--canon-label", "focus", "1"}, "", 2, "不認得 focus\n"},
      {"a property and nothing else", {"--canon-label", "tv"}, "", 0, ""},
  };
  Scratch s("kvt-label-tools");
  for (const ToolCase& c : cases) {
    TetherProcess t(c.args, s.dir);
    t.closeInput();
    std::string out;
    for (const std::string& l : t.readAll()) out += l + "\n";
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(t.readAllStderr(), c.err) << c.name;
    const int status = t.wait();
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.name;
  }
}
