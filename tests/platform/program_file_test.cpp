/*
 * Checks check_program_for_this_machine against files built from the running test program's own
 * ELF header, so the header that should pass always fits the machine running the tests. Each table
 * case writes its bytes to a fresh file in a temporary folder. It then expects either success or
 * one exact error text. The changed() helper alters one header field and pads the result, so that
 * field alone decides the refusal. A second test uses a real system program, a missing path and a
 * folder, where the expected errors are the C library's messages for the failing call.
 */
#include "platform/program_file.hpp"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

// The running test program's own header: the shape of this machine's programs.
Elf64_Ehdr own_header() {
  // Zero-initialised, so any byte the read does not fill is zero rather than indeterminate.
  Elf64_Ehdr header{};
  std::ifstream("/proc/self/exe", std::ios::binary)
      .read(reinterpret_cast<char*>(&header), sizeof header);
  return header;
}

// The struct's raw bytes in this machine's layout and byte order, which is what an ELF file built
// for this machine holds at its start.
std::string bytes_of(const Elf64_Ehdr& header) {
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// Headers made from the running program's, with one field changed.
std::string changed(void (*change)(Elf64_Ehdr&)) {
  Elf64_Ehdr header = own_header();
  change(header);
  // The 200 zero bytes keep the file longer than a header, so a changed case cannot fail as
  // "shorter than a program header" and must fail on its changed field.
  return bytes_of(header) + std::string(200, '\0');
}

TEST(ProgramFile, OnlyAWholeHeaderOfThisMachinesProgramsPasses) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;  // empty: a program
  };
  // The first case passes and every changed case differs from it in one field, so each error text
  // shows which check that field reaches; the cut header has 40 bytes, fewer than the 64 of an
  // Elf64_Ehdr.
  const Case cases[] = {
      {"the running program's header", bytes_of(own_header()) + "code", ""},
      {"no bytes", "", "shorter than a program header"},
      {"a text file", std::string(100, 't'), "not an ELF file"},
      {"a header cut short", bytes_of(own_header()).substr(0, 40), "shorter than a program header"},
      {"a 32-bit program", changed([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
       "not a 64-bit program like this one"},
      {"a class the format does not know", changed([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = 7; }),
       "not a 64-bit program like this one"},
      {"the other byte order", changed([](Elf64_Ehdr& h) {
         // Flips to whichever byte order this machine does not use, so the case works on little-
         // and big-endian hosts alike.
         h.e_ident[EI_DATA] = h.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
       }),
       "another byte order"},
      {"another processor", changed([](Elf64_Ehdr& h) {
         // On an AArch64 host this becomes x86-64, on any other host AArch64, so the value always
         // differs from this machine's.
         h.e_machine = h.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
       }),
       "built for another processor"},
      {"a processor number of nothing", changed([](Elf64_Ehdr& h) { h.e_machine = EM_NONE; }),
       "built for another processor"},
      {"an object file", changed([](Elf64_Ehdr& h) { h.e_type = ET_REL; }), "not an executable"},
      {"a core dump", changed([](Elf64_Ehdr& h) { h.e_type = ET_CORE; }), "not an executable"},
      {"no type", changed([](Elf64_Ehdr& h) { h.e_type = ET_NONE; }), "not an executable"},
      {"another system", changed([](Elf64_Ehdr& h) { h.e_ident[EI_OSABI] = ELFOSABI_FREEBSD; }),
       "built for another operating system"},
      {"an unknown format version", changed([](Elf64_Ehdr& h) { h.e_version = 2; }),
       "an unknown ELF version"},
      {"no program headers", changed([](Elf64_Ehdr& h) { h.e_phnum = 0; }),
       "no program headers to load"},
      {"a damaged magic", changed([](Elf64_Ehdr& h) { h.e_ident[EI_MAG3] = 'X'; }),
       "not an ELF file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered file per case, so no case reads a file written by an earlier one.
    const auto file = dir.path() / ("package-" + std::to_string(n++));
    test::write_file(file, c.bytes);
    const auto checked = check_program_for_this_machine(file);
    if (c.problem.empty()) {
      // The error is streamed only when the assertion fails, to show why a program was refused.
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // ASSERT ends the test if a refused case passes, so error() is never read from a success.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.problem);
    }
  }
}

TEST(ProgramFile, ARealProgramOfThisMachinePassesAndWhatIsNoFileDoesNot) {
  test::TempDir dir;
  const auto copy = dir.path() / "true";
  // The check runs on a copy in the temporary folder, reached by a path the test controls.
  std::filesystem::copy_file("/usr/bin/true", copy);
  const auto real = check_program_for_this_machine(copy);
  EXPECT_TRUE(real) << real.error();

  const auto missing = check_program_for_this_machine(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The temporary folder itself: a folder is refused with the library's message for reading a
  // directory.
  const auto folder = check_program_for_this_machine(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
}  // namespace orrery::platform
