// Tables that come with an entry point: a dump written by --dump-bin (2.x), the same table under
// a 3.x entry point, and a folder laid out as Linux publishes /sys/firmware/dmi/tables. Each is
// read from where its entry point says, or refused with a message naming what is wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/tool_run.h"

namespace {

using Bytes = std::vector<unsigned char>;
using e2e::Dump3;
using e2e::EntryPoint3;
using e2e::WriteBytes;

void PutLittleEndian(Bytes* bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    (*bytes)[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

class TableForms : public testing::Test {
 protected:
  void SetUp() override {
    const e2e::Run boot = e2e::RunTool("smbios-boot", {"--quiet", "--dump-bin", s_.Path("d.bin")});
    ASSERT_EQ(boot.exitStatus, 0) << boot.err;
    dump_ = e2e::ReadBytes(s_.Path("d.bin"));
    table_.assign(dump_.begin() + 0x20, dump_.end());
    withoutEnd_.assign(table_.begin(), table_.end() - 6);  // the 6-byte end-of-table structure
  }
  // Boots `image` as the table image and returns the published dump.
  Bytes Republished(const std::string& image, e2e::Run* run) {
    *run = e2e::RunTool("smbios-boot",
                        {"--quiet", "--table-image", image, "--dump-bin", s_.Path("out.bin")});
    return e2e::ReadBytes(s_.Path("out.bin"));
  }
  e2e::ScratchDir s_;
  Bytes dump_, table_, withoutEnd_;
};

TEST_F(TableForms, EachFormPublishesTheSameTable) {
  WriteBytes(s_.Path("d3.bin"), Dump3(table_, static_cast<std::uint32_t>(table_.size())));
  WriteBytes(s_.Path("d3-noend.bin"),
             Dump3(withoutEnd_, static_cast<std::uint32_t>(withoutEnd_.size())));
  // A 3.x maximum size larger than the table: what follows the end-of-table is not table.
  Bytes padded = table_;
  padded.resize(table_.size() + 40, 0xAA);
  WriteBytes(s_.Path("d3-max.bin"), Dump3(padded, static_cast<std::uint32_t>(padded.size())));
  // The folders keep the entry point as published: its address is a physical one.
  for (const char* folder : {"sys2", "sys3"})
    std::filesystem::create_directory(s_.Path(folder));
  Bytes ep2(dump_.begin(), dump_.begin() + 0x1F);
  const unsigned oldSum = ep2[0x18] + ep2[0x19] + ep2[0x1A] + ep2[0x1B];
  PutLittleEndian(&ep2, 0x18, 0xF0000, 4);
  ep2[0x15] = static_cast<unsigned char>(ep2[0x15] + oldSum - 0x0F);
  WriteBytes(s_.Path("sys2/smbios_entry_point"), ep2);
  WriteBytes(s_.Path("sys2/DMI"), table_);
  WriteBytes(s_.Path("sys3/smbios_entry_point"),
             EntryPoint3(static_cast<std::uint32_t>(withoutEnd_.size()), 0x7A000000));
  WriteBytes(s_.Path("sys3/DMI"), withoutEnd_);

  const struct {
    const char* image;
    const char* form;  // what smbios-image show calls it
    bool appended;     // an end-of-table structure was appended, with a note
  } kCases[] = {
      {"d.bin", "dump with an SMBIOS 2.x entry point", false},
      {"d3.bin", "dump with an SMBIOS 3.x entry point", false},
      {"d3-noend.bin", "dump with an SMBIOS 3.x entry point", true},
      {"d3-max.bin", "dump with an SMBIOS 3.x entry point", false},
      {"sys2", "folder of tables", false},
      {"sys3", "folder of tables", true},
  };
  for (const auto& c : kCases) {
    e2e::Run run;
    EXPECT_EQ(Republished(s_.Path(c.image), &run), dump_) << c.image;
    EXPECT_EQ(run.exitStatus, 0) << c.image << "\n" << run.err;
    EXPECT_EQ(run.err.find("note: " + s_.Path(c.image) +
                           ": the table under the 3.x entry point has no end-of-table structure; "
                           "one is appended") != std::string::npos,
              c.appended)
        << c.image << "\n"
        << run.err;
    const e2e::Run show = e2e::RunTool("smbios-image", {"show", s_.Path(c.image)});
    EXPECT_EQ(show.exitStatus, 0) << c.image << "\n" << show.out;
    EXPECT_NE(show.out.find(c.form), std::string::npos) << c.image << "\n" << show.out;
    EXPECT_NE(show.out.find("no problems found"), std::string::npos) << c.image;
  }

  // dmidecode reads the 3.x dumps as this reader does.
  if (const auto dmidecode = e2e::Installed("dmidecode")) {
    const e2e::Run decoded = e2e::RunProgram(*dmidecode, {"--from-dump", s_.Path("d3.bin")});
    EXPECT_NE(decoded.out.find("SMBIOS 3.2.0 present."), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("Handle 0x0015, DMI type 127"), std::string::npos) << decoded.out;
  }
}

// A pipe is read once: the table arrives whole, however the tools tell its form.
TEST_F(TableForms, APipeIsReadOnce) {
  const std::string fifo = s_.Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* tool : {"smbios-boot", "smbios-image"}) {
    // The writer waits at most 10 s for the tool to open the pipe, so a tool that never reads
    // it fails the test instead of hanging it.
    std::thread writer([&] {
      int fd = -1;
      for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd < 0) return;
      fcntl(fd, F_SETFL, 0);
      ssize_t written = write(fd, dump_.data(), dump_.size());
      (void)written;
      close(fd);
    });
    const e2e::Run run =
        std::string(tool) == "smbios-boot"
            ? e2e::RunTool(tool, {"--quiet", "--table-image", fifo, "--dump-bin", s_.Path("o.bin")})
            : e2e::RunTool(tool, {"show", fifo});
    writer.join();
    EXPECT_EQ(run.exitStatus, 0) << tool << "\n" << run.err << run.out;
  }
  EXPECT_EQ(e2e::ReadBytes(s_.Path("o.bin")), dump_);
}

TEST_F(TableForms, AMismatchedEntryPointIsRefused) {
  Bytes badChecksum = dump_;
  badChecksum[0x04] ^= 1;
  Bytes badIntermediate = dump_;
  badIntermediate[0x15] += 1;
  badIntermediate[0x04] -= 1;  // the whole entry point still sums to 0
  Bytes shortTable = dump_;
  shortTable.resize(dump_.size() - 10);
  Bytes beyond = Dump3(table_, static_cast<std::uint32_t>(table_.size()));
  PutLittleEndian(&beyond, 0x10, 0x100000, 8);
  beyond[5] = static_cast<unsigned char>(beyond[5] + 0x20 - 0x10);  // keeps the checksum
  Bytes bad3 = Dump3(table_, static_cast<std::uint32_t>(table_.size()));
  bad3[5] ^= 1;
  // More than the driver holds: 3.x tables may, 16-bit lengths may not.
  Bytes huge;
  for (std::uint16_t h = 0; huge.size() < 70000; ++h) {
    Bytes s = {0xC8, 0xFF, static_cast<unsigned char>(h), static_cast<unsigned char>(h >> 8)};
    s.resize(0xFF, 0);
    s.insert(s.end(), {0, 0});
    huge.insert(huge.end(), s.begin(), s.end());
  }
  huge.insert(huge.end(), {0x7F, 4, 0xFF, 0xFE, 0, 0});
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } kCases[] = {
      {"checksum.bin", badChecksum, "the 2.x entry point's checksum is wrong"},
      {"intermediate.bin", badIntermediate,
       "the 2.x entry point's intermediate checksum (0x10 to 0x1E) is wrong"},
      {"short.bin", shortTable,
       "the entry point gives the table 1239 bytes, but the file holds 1229"},
      {"beyond.bin", beyond, "the entry point places the table at 0x00100000, beyond the"},
      {"checksum3.bin", bad3, "the 3.x entry point's checksum is wrong"},
      {"huge3.bin", Dump3(huge, static_cast<std::uint32_t>(huge.size())),
       "the table is 70167 bytes; the driver holds at most 65535"},
  };
  for (const auto& c : kCases) {
    WriteBytes(s_.Path(c.name), c.bytes);
    e2e::Run run;
    Republished(s_.Path(c.name), &run);
    EXPECT_EQ(run.exitStatus, 2) << c.name;
    EXPECT_NE(run.err.find(s_.Path(c.name) + ": " + c.message), std::string::npos) << c.name << "\n"
                                                                                   << run.err;
    const e2e::Run show = e2e::RunTool("smbios-image", {"show", s_.Path(c.name)});
    EXPECT_EQ(show.exitStatus, 1) << c.name << "\n" << show.out;
    EXPECT_NE(show.out.find(c.message.substr(0, 30)), std::string::npos) << c.name << "\n"
                                                                         << show.out;
  }
}

}  // namespace
