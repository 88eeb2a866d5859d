// Where the host library's readers say a fault lies: the field and its
// offset beside the message, and the file named once by the caller.
#include <gtest/gtest.h>

#include <string>

#include "host/format_error.h"
#include "host/le.h"
#include "host/pe_image.h"

namespace {

using host::FormatError;

TEST(FormatError, NamesItsFileOnceAndKeepsWhereTheFaultLies) {
  FormatError e("SizeOfImage 0x9000000 is implausibly large", "SizeOfImage", 0x90);
  e.line = 7;
  EXPECT_EQ(std::string(e.what()), "SizeOfImage 0x9000000 is implausibly large");
  FormatError named = e.In("a.efi");
  EXPECT_EQ(std::string(named.what()), "a.efi: SizeOfImage 0x9000000 is implausibly large");
  EXPECT_EQ(named.file, "a.efi");
  EXPECT_EQ(named.message, e.message);
  EXPECT_EQ(named.field, "SizeOfImage");
  EXPECT_EQ(named.offset, 0x90u);
  EXPECT_EQ(named.line, 7u);
  // A fault that names its file already is not renamed by an outer caller.
  EXPECT_EQ(std::string(named.In("b.ffs").what()), named.what());
  EXPECT_EQ(std::string(FormatError("", {}, {}, "c.map").what()), "c.map");
}

TEST(FormatError, ByteReadsPastTheEndNameTheFieldAndOffset) {
  host::Bytes b(6);
  try {
    host::Read32(b, 4, "PE header offset");
    FAIL() << "read past the end";
  } catch (const FormatError &e) {
    EXPECT_EQ(e.field, "PE header offset");
    EXPECT_EQ(e.offset, 4u);
    EXPECT_EQ(std::string(e.what()), "PE header offset at offset 0x4 runs past the end (6 bytes)");
  }
}

// A PE32+ header with no sections: DOS header, PE header at 0x40, optional
// header at 0x58, headers 0x200 bytes.
host::Bytes MinimalPe(uint16_t machine, uint16_t subsystem, uint32_t entry) {
  host::Bytes f(0x200);
  host::Write16(f, 0, 0x5A4D);
  host::Write32(f, 0x3C, 0x40);
  host::Write32(f, 0x40, 0x4550);
  host::Write16(f, 0x44, machine);
  host::Write16(f, 0x44 + 16, 240);  // SizeOfOptionalHeader
  host::Write16(f, 0x58, 0x20B);
  host::Write32(f, 0x58 + 16, entry);
  host::Write32(f, 0x58 + 56, 0x1000);  // SizeOfImage
  host::Write32(f, 0x58 + 60, 0x200);   // SizeOfHeaders
  host::Write16(f, 0x58 + 68, subsystem);
  host::Write32(f, 0x58 + 108, 16);  // NumberOfRvaAndSizes
  return f;
}

TEST(FormatError, PeFaultsNameTheFieldAndItsOffset) {
  host::Bytes good = MinimalPe(host::MACHINE_X64, host::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 0);
  ASSERT_NO_THROW(host::ParsePe(good));
  auto with = [&](size_t at, uint32_t v, unsigned width) {
    host::Bytes f = good;
    width == 2 ? host::Write16(f, at, uint16_t(v)) : host::Write32(f, at, v);
    return f;
  };
  struct Case {
    const char *what;
    host::Bytes file;
    bool parses;  // the fault is one CheckLoadable finds, at the base given
    const char *field;
    uint64_t offset;
  } cases[] = {
      {"short", host::Bytes(good.begin(), good.begin() + 40), false, "DOS header", 0},
      {"no MZ", with(0, 0x4D5A, 2), false, "DOS signature", 0},
      {"no PE", with(0x40, 0x4551, 4), false, "PE signature", 0x40},
      {"PE header past the end", with(0x3C, 0x1000, 4), false, "PE signature", 0x1000},
      {"bad magic", with(0x58, 0x10C, 2), false, "optional header magic", 0x58},
      {"huge image", with(0x58 + 56, 0x8000000, 4), false, "SizeOfImage", 0x58 + 56},
      {"unknown machine", with(0x44, 0x1C0, 2), true, "Machine", 0x1000 + 0x44},
      {"not EFI", with(0x58 + 68, 3, 2), true, "Subsystem", 0x1000 + 0x58 + 68},
      {"no entry point", good, true, "AddressOfEntryPoint", 0x1000 + 0x58 + 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      host::PeImage img = host::ParsePe(c.file);
      EXPECT_TRUE(c.parses);
      host::CheckLoadable(img, 0x1000);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError &e) {
      EXPECT_EQ(e.field, c.field) << e.what();
      EXPECT_EQ(e.offset, c.offset) << e.what();
      EXPECT_TRUE(e.file.empty());
    }
  }
}

}  // namespace
