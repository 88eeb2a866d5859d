// The board description: what a board file can say, what it must not, and
// that the form handed to the PEI process describes the same board.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "board/guids.h"
#include "board/setup_config.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"

using boot::Board;
using boot::BoardError;
using nlohmann::json;

namespace {

// Runs BoardFromJson and ValidateBoard; returns the error text, or "" if none.
std::string ErrorOf(const std::string &text) {
  try {
    // Either step may throw, and the first error ends the run. Only BoardError is caught: text
    // that is not JSON at all makes the parser throw its own exception, which fails the test.
    boot::ValidateBoard(boot::BoardFromJson(json::parse(text)));
  } catch (const BoardError &e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The PEI process rebuilds the board from BoardToJson's output; anything lost
// there would give the two processes different boards.
TEST(BoardDescription, JsonFormDescribesTheSameBoard) {
  Board b = boot::DefaultBoard();
  b.name = "round trip";
  b.lpcDeviceId = 0xA085;
  b.pads[0] = {2, 1, true, false};
  b.pads[5] = {0, 0, true, true};
  b.superIo[0xF1] = 0x5A;
  b.setup->data[0x1291] = 0x77;
  b.setup->data[SETUP_SUPER_IO_OPTION] = 0;
  b.setup->attributes = 3;
  b.smbios[1].strings[1] = "Other";
  b.lan1->deviceId = 0x1234;
  b.lan2.reset();
  b.lan2Bus = 7;
  b.pcd485 = 0x123400E0;
  b.rootPort.state = boot::RootPortState::BridgeOnly;
  b.rootPort.buses = {{0x30, 0x31}};
  b.platformFlags = std::vector<uint8_t>{1, 2, 3, 4, 5};
  b.producers.pcd = false;
  b.skipHob = true;
  b.dxeInterrupts = false;
  b.platformFlagsRecord = false;
  b.boots = 3;
  b.faults = {boot::SidebandFault::ErrorCompletion, boot::PmTimerFault::Absent, true, true};

  Board back = boot::BoardFromJson(boot::BoardToJson(b));
  EXPECT_EQ(boot::BoardToJson(back), boot::BoardToJson(b));
  EXPECT_EQ(back.setup->data, b.setup->data);
  EXPECT_EQ(back.smbios.size(), b.smbios.size());
  for (size_t i = 0; i < b.smbios.size(); i++) EXPECT_EQ(back.smbios[i].Bytes(), b.smbios[i].Bytes());
  EXPECT_EQ(back.Pad(0), b.Pad(0));
  EXPECT_EQ(back.Pcd485(), 0x123400E0u);
  EXPECT_FALSE(back.lan2);
  EXPECT_EQ(back.faults, b.faults);

  Board none = boot::DefaultBoard();
  none.setup.reset();
  none.platformFlags.reset();
  none.rootPort.state = boot::RootPortState::Absent;
  Board noneBack = boot::BoardFromJson(boot::BoardToJson(none));
  EXPECT_FALSE(noneBack.setup);
  EXPECT_FALSE(noneBack.platformFlags);
  EXPECT_EQ(noneBack.rootPort.state, boot::RootPortState::Absent);
}

TEST(BoardDescription, DefaultBoardIsValidAndHealthy) {
  Board b = boot::DefaultBoard();
  EXPECT_NO_THROW(boot::ValidateBoard(b));
  // Strap 0 belongs to RQ40MT-7H, the name that field 5 of both records points to, so strap and
  // strings agree.
  EXPECT_EQ(b.StrapVariant(), 0u);
  ASSERT_TRUE(b.setup);
  EXPECT_EQ(b.setup->data.size(), SETUP_CONFIG_SIZE);
  EXPECT_EQ(b.smbios[0].StringAt(5), "RQ40MT-7H");
  EXPECT_EQ(b.smbios[1].StringAt(5), "RQ40MT-7H");
  EXPECT_TRUE(b.lan1 && b.lan2);
  EXPECT_EQ(b.rootPort.state, boot::RootPortState::Device);
}

// Boards built in code (the fuzz harnesses build theirs) meet the same rules as
// board files: a Setup variable no store can hold is refused, not booted.
TEST(BoardDescription, ValidationRefusesASetupVariableNoStoreCanHold) {
  struct Case {
    size_t size;
    uint32_t attributes;
    const char *message;  // nullptr: valid
  } cases[] = {
      {SETUP_CONFIG_SIZE, 0, "board.setup.attributes: 0x0 would delete the variable"},
      {SETUP_CONFIG_SIZE, 0x80, "board.setup.attributes: 0x80 is out of range (1-0x7F)"},
      {0, 7, "board.setup.size: a variable holds at least one byte"},
      {0x10001, 7, "board.setup.size: 65537 is out of range (1-65536)"},
      {1, 1, nullptr},
      {0x10000, 0x7F, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.attributes);
    Board b = boot::DefaultBoard();
    b.setup->data.assign(c.size, 0);
    b.setup->attributes = c.attributes;
    std::string error;
    try {
      boot::ValidateBoard(b);
    } catch (const BoardError &e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.message ? c.message : "");
  }
}

TEST(BoardDescription, FileChangesOnlyWhatItNames) {
  Board b = boot::BoardFromJson(json::parse(R"({
    "variant": "RQ40LV-2",
    "pch": {"series": "LP"},
    "gpio_pads": {"5": {"cfg_lock": true}},
    "setup": {"bytes": {"0xB9A": 2}},
    "lan": {"second": null, "first": {"mac": "02:00:00:00:00:09"}},
    "smbios": [{"type": 1, "handle": 1, "fields": {"5": 1}, "strings": ["X"]}]
  })"));
  EXPECT_EQ(b.StrapVariant(), 1u);
  EXPECT_EQ(b.lpcDeviceId, boot::kLpcDeviceIdLp);
  EXPECT_TRUE(b.Pad(5).cfgLock);
  // Naming one lock of a pad leaves the other at its default.
  EXPECT_FALSE(b.Pad(5).outputLock);
  EXPECT_EQ(b.setup->data[0xB9A], 2);
  EXPECT_EQ(b.setup->data[SETUP_SUPER_IO_OPTION], 1) << "a file patches the variable, as --setup does";
  EXPECT_EQ(b.setup->data.size(), SETUP_CONFIG_SIZE);
  EXPECT_FALSE(b.lan2);
  EXPECT_EQ(b.lan1->deviceId, 0x0D4C) << "model kept, MAC changed";
  EXPECT_EQ(b.lan1->mac[5], 9);
  // The list replaces the built-in records instead of adding to them.
  ASSERT_EQ(b.smbios.size(), 1u);
  // Type 1, length 6, handle 1 with its low byte first. No length was given, so it follows from
  // the highest field: byte 5 is set, which makes 6 bytes, and the unnamed byte 4 is 0. Then come
  // "X" with its NUL and the NUL that closes the set.
  EXPECT_EQ(b.smbios[0].Bytes(), (std::vector<uint8_t>{1, 6, 1, 0, 0, 1, 'X', 0, 0}));
}

TEST(BoardDescription, BadFilesNameTheProblem) {
  struct Case {
    const char *json;
    const char *message;
  } cases[] = {
      {R"({"lann": {}})", "unknown field 'lann'"},
      {R"({"setup": {"bytes": {"0x1292": 1}}})", "offset 0x1292 is beyond"},
      {R"({"setup": {"bytes": {"0x11": 256}}})", "setup.bytes.0x11: 256 is out of range"},
      {R"({"setup": {"size": 0}})", "at least one byte"},
      {R"({"gpio_pads": {"12": {}}})", "pad 12 is out of range"},
      {R"({"gpio_pads": {"0x1": {"input": 0}}, "variant": "RQ40LV-2"})", "needs strap pad 1 at input 1"},
      {R"({"gpio_pads": {"01": {"input": 0}}, "variant": "RQ40LV-2"})", "needs strap pad 1 at input 1"},
      {R"({"gpio_pads": {"1": {}, "0x1": {}}})", "pad 1 is given twice"},
      {R"({"setup": {"bytes": {"17": 1, "0x11": 2}}})", "offset 17 is given twice"},
      {R"({"super_io": {"0xF1": 1, "241": 2}})", "register 241 is given twice"},
      {R"({"lan": {"first": {"model": "-1"}}})", "lan.first.model: '-1' is not a device ID"},
      {R"({"name": "a", "smbios": [{"type": 1, "handle": 1, "strings": ["\u0000"]}]})", "hold no NUL"},
      {R"({"gpio_pads": {"1": {"owner": 4}}})", "gpio_pads.1.owner"},
      {R"({"gpio_pads": {"0": {"input": 1}}, "variant": "RQ40MT-7H"})", "needs strap pad 0 at input 0"},
      {R"({"variant": "RQ50"})", "'RQ50' is not one of RQ40MT-7H, RQ40LV-2, MT-7H, LV-2, 0, 1"},
      {R"({"pch": {"series": "H", "device_id": 1}})", "either 'series' or 'device_id'"},
      {R"({"pch": {"device_id": "0x10000"}})", "pch.device_id"},
      {R"({"pch": {"device_id": -1}})", "negative"},
      {R"({"boots": 0})", "boots: 0 is out of range"},
      {R"({"pm_timer_ticks_per_read": 0})", "pm_timer_ticks_per_read"},
      {R"({"smbios": [{"type": 1, "handle": 5}, {"type": 2, "handle": 5}]})", "two records have handle 0x0005"},
      {R"({"smbios": [{"type": 1, "handle": "0xFFFE"}]})", "reserved"},
      {R"({"smbios": [{"type": 1}]})", "needs 'type' and 'handle'"},
      {R"({"smbios": [{"type": 1, "handle": 1, "strings": [""]}]})", "non-empty"},
      {R"({"smbios": [{"type": 1, "handle": 1, "fields": {"2": 1}}]})", "lies in the 4-byte header"},
      {R"({"smbios": [{"type": 1, "handle": 1, "length": 5, "fields": {"6": 1}}]})", "beyond the length"},
      {R"({"lan": {"first": {"mac": "00:11:22:33:44"}}})", "is not a MAC address"},
      {R"({"lan": {"first": {"model": "ZZZZ"}}})", "lan.first.model"},
      {R"({"lan": {"first_address": "00:1C.6"}})", "are both at 00:1C.6"},
      {R"({"lan": {"second_bridge": "00:1F.0"}})", "are both at 00:1F.0"},
      {R"({"lan": {"second": {"bar0": "0xA0400000"}}})", "overlap"},
      {R"({"lan": {"first": {"bar0": "0xA0401000"}}})", "aligned"},
      {R"({"lan": {"second_bus": 5}, "root_port": {"buses": [4, 6]}})", "lies in the root port's bus range"},
      {R"({"lan": {"second_bus": 34}})", "collides with the bus numbers 0x22-0x23"},
      {R"({"root_port": {"buses": [6, 5]}})", "no valid bus range"},
      {R"({"root_port": {"below": "switch"}})", "'switch' is not device, bridge, nothing or absent"},
      {R"({"platform_flags": "01 02 03 04"})", "at least 5 bytes"},
      {R"({"platform_flags": "01 02 0"})", "not a list of hex bytes"},
      {R"({"producers": {"smbios": "yes"}})", "expected true or false"},
      {R"({"dxe_interrupts": 0})", "board.dxe_interrupts: expected true or false"},
      {R"({"platform_flags_record": null})", "board.platform_flags_record: expected true or false"},
      {R"({"device_faults": {"sideband": "slow"}})", "'slow' is not one of none, absent"},
      {R"([1, 2])", "expected an object"},
  };
  for (auto &c : cases) {
    std::string error = ErrorOf(c.json);
    EXPECT_NE(error.find(c.message), std::string::npos)
        << c.json << "\n  gave: " << (error.empty() ? "(no error)" : error);
  }
}

// A key given twice, or anything after the document, would leave the parser
// keeping one value or the first document and dropping the rest unseen.
TEST(BoardDescription, KeysTwiceAndTextAfterTheDocumentAreRefused) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, because some rows carry a NUL byte, at which a plain C string would end; the
    // s suffix keeps the full length. Column 13 in the first such row is the byte after the 12
    // characters of the first document.
    std::string text;
    const char *error;  // the whole message; "" for text that is read
  } cases[] = {
      {R"({"boots": 2, "boots": 3})", "f: board: field 'boots' is given twice"},
      {R"({"boots": 2, "boo\u0074s": 3})", "f: board: field 'boots' is given twice"},
      {R"({"gpio_pads": {"3": {"input": 1, "owner": 0, "input": 0}}})",
       "f: board.gpio_pads.3: field 'input' is given twice"},
      {R"({"smbios": [{"type": 1, "handle": 1, "strings": ["a", "b"]}, [], {"handle": 2, "handle": 3}]})",
       "f: board.smbios[2]: field 'handle' is given twice"},
      {R"({"lan": {"first": {"mac": "02:00:00:00:00:01"}, "second": {"mac": "02:00:00:00:00:02"}}})", ""},
      {"{\"boots\": 2}\n\n"s, ""},
      {"{\"boots\": 2}\0{\"boots\": 3}"s, "f: line 1, column 13: a NUL byte; a board file is JSON text alone"},
      {"{\n  \"boots\": 2\0}"s, "f: line 2, column 13: a NUL byte; a board file is JSON text alone"},
      {R"({"boots": 2} {"boots": 3})",
       "f: not valid JSON: parse error at line 1, column 14: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"{\"boots\": 2}\n]"s, "f: not valid JSON: parse error at line 2, column 1: syntax error while parsing value - "
                             "unexpected ']'; expected end of input"},
  };
  for (auto &c : cases) {
    std::string error;
    try {
      boot::ParseBoardText(c.text, "f");
    } catch (const BoardError &e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << boot::Printable(c.text);
  }
}

TEST(BoardDescription, TraceAndResultsSurviveTheHandOver) {
  boot::PeiResult r;
  // EFI_NOT_FOUND (14) in its 32-bit form with the top bit set, a value too large for a signed
  // 32-bit integer.
  r.entryStatus = 0x8000000E;
  r.ppiLocated = true;
  r.variantStrap = 1;
  r.superIoAfter = {{0x30, 0x81}};
  r.guidHobs.push_back({gGpioUnlockHobGuid, {1, 2, 3, 4, 5, 6, 7, 8}});
  // The entries differ in shape: a write with address and value, a call with a name and arguments,
  // and a one-byte port read.
  r.trace = std::vector<sim::TraceEntry>{
      {sim::TraceKind::MmioWrite, 0xFD6A0820, 4, 0x80000100, "", {}},
      {sim::TraceKind::Call, 0, 0, 0, "LocatePpi", {1, 0xFFFFFFFF}},
      {sim::TraceKind::IoRead, 0x2F, 1, 0x01, "", {}}};
  // Going through dump and parse tests the text form that is handed over, not just the JSON object
  // in memory.
  boot::PeiResult back = boot::PeiResultFromJson(json::parse(boot::PeiResultToJson(r).dump()));
  EXPECT_EQ(back.entryStatus, r.entryStatus);
  EXPECT_EQ(back.superIoAfter, r.superIoAfter);
  ASSERT_EQ(back.guidHobs.size(), 1u);
  EXPECT_TRUE(back.guidHobs[0].name == gGpioUnlockHobGuid);
  EXPECT_EQ(back.guidHobs[0].data, r.guidHobs[0].data);
  ASSERT_EQ(back.trace.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(back.trace[i].ToString(), r.trace[i].ToString());
}

// One set of merge rules: a later patch changes only what it names, null
// removes, an object where there is nothing starts from the built-in value.
TEST(BoardDescription, PatchesMergeByOneSetOfRules) {
  Board file = boot::BoardFromJson(json::parse(R"({"gpio_pads": {"5": {"owner": 2}}, "setup": {"size": 18},
                                                   "lan": {"second": null}, "root_port": null})"));
  // Offsets 0 to 0x11 remain. The later patch reaches the option byte at 0x11, so the cut ends
  // right behind it.
  EXPECT_EQ(file.setup->data.size(), 18u);
  EXPECT_EQ(file.setup->data[SETUP_SUPER_IO_OPTION], 1) << "cut, not cleared";
  Board later = boot::BoardFromJson(json::parse(R"({"gpio_pads": {"5": {"cfg_lock": true}}, "setup": {"bytes": {"0x11": 0}},
                                                    "lan": {"second": {"mac": "02:00:00:00:00:05"}},
                                                    "root_port": {"buses": [5, 6]}})"), file);
  // The first board is passed as the base, so the owner it set survives a patch that names only
  // the lock.
  EXPECT_EQ(later.Pad(5).owner, 2u);
  EXPECT_TRUE(later.Pad(5).cfgLock);
  // Setting a byte does not restore the full size; the variable stays cut.
  EXPECT_EQ(later.setup->data.size(), 18u);
  EXPECT_EQ(later.setup->data[SETUP_SUPER_IO_OPTION], 0);
  ASSERT_TRUE(later.lan2);
  EXPECT_EQ(later.lan2->bar0, boot::DefaultBoard().lan2->bar0) << "a new controller starts as the built-in one";
  EXPECT_EQ(later.lan2->mac[5], 5);
  // The port was removed by null, so an object with only buses starts from the built-in port,
  // whose state is Device.
  EXPECT_EQ(later.rootPort.state, boot::RootPortState::Device);
  EXPECT_NO_THROW(boot::ValidateBoard(later));

  // The printed form is complete: read over the built-in board it gives the same board,
  // also where a byte the built-in variable sets is 0.
  Board back = boot::BoardFromJson(boot::BoardToJson(later));
  EXPECT_EQ(boot::BoardToJson(back), boot::BoardToJson(later));
  EXPECT_EQ(back.setup->data, later.setup->data);
}

// Reading a board file is bounded: regular files only, a size cap, a depth cap.
TEST(BoardDescription, BoardFilesAreReadWithinBounds) {
  std::string dir = ::testing::TempDir();
  std::string deep = dir + "board_test_deep.json", big = dir + "board_test_big.json";
  // The brackets balance, so this is valid JSON and the depth cap has to refuse it. The temporary
  // stream closes at the end of the statement, which completes the file before it is loaded.
  std::ofstream(deep) << std::string(50, '[') << std::string(50, ']');
  // The name alone fills the cap, and the 12 characters around it take the file past it.
  std::ofstream(big) << "{\"name\": \"" << std::string(boot::kMaxBoardFileBytes, 'a') << "\"}";
  // /dev/zero never ends, so it has to be refused by its kind and not by reading until the size
  // cap.
  struct Case {
    std::string path;
    const char *message;
  } cases[] = {
      {dir, "is a directory"},
      {"/dev/zero", "not a regular file"},
      {dir + "board_test_missing.json", "cannot open the board file: No such file or directory"},
      {deep, "nested deeper than 8 levels"},
      {big, "is larger than"},
  };
  for (auto &c : cases) {
    std::string error;
    try {
      boot::LoadBoardFile(c.path, boot::DefaultBoard());
    } catch (const BoardError &e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << c.path << "\n  gave: " << error;
  }
  // The loop uses EXPECT and not ASSERT, so a row that fails does not skip this removal.
  std::remove(deep.c_str());
  std::remove(big.c_str());
  EXPECT_FALSE(boot::IsUtf8("X\xff"));
  EXPECT_FALSE(boot::IsUtf8("\xc0\xaf")) << "overlong";
  EXPECT_FALSE(boot::IsUtf8("\xed\xa0\x80")) << "surrogate";
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the "e" would become part of \x9f.
  EXPECT_TRUE(boot::IsUtf8("Gr\xc3\xb6\xc3\x9f" "e \xf0\x9f\x98\x80"));
  // The invalid byte and the newline both come out as \x and two uppercase hex digits, so the
  // quoted text stays on one line.
  EXPECT_EQ(boot::Quote("a\xff\n"), "'a\\xFF\\x0A'");
}
