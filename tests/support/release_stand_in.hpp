#pragma once

// Copies of the release stand-in (support/release_stand_in.cpp) told what to do when run, and
// programs of this machine broken the ways a release can be.

#include <elf.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_stamp.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// The smallest program of this machine (x86-64 Linux, no loader, no library) that writes `text`
// to the stream `fd` and ends with `exit_code`; with `hang` it never ends.
inline std::string tiny_program(std::string_view text, int fd = 1, int exit_code = 0,
                                bool hang = false) {
  constexpr std::uint64_t base = 0x400000;
  constexpr std::size_t headers = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  std::string code;
  code += "\xb8" + le32(1);                               // mov eax, 1 (write)
  code += "\xbf" + le32(static_cast<std::uint32_t>(fd));  // mov edi, fd
  const std::size_t lea_end = code.size() + 7;
  code += std::string("\x48\x8d\x35", 3) + le32(0);                // lea rsi, [rip + text]
  code += "\xba" + le32(static_cast<std::uint32_t>(text.size()));  // mov edx, size
  code += "\x0f\x05";                                              // syscall
  if (hang) {
    code += "\xeb\xfe";  // jmp .
  }
  code += "\xb8" + le32(60);                                     // mov eax, 60 (exit)
  code += "\xbf" + le32(static_cast<std::uint32_t>(exit_code));  // mov edi, code
  code += "\x0f\x05";                                            // syscall
  code.replace(lea_end - 4, 4, le32(static_cast<std::uint32_t>(code.size() - lea_end)));
  code += text;

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_SYSV;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_entry = base + headers;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R | PF_X;
  load.p_vaddr = base;
  load.p_paddr = base;
  load.p_filesz = headers + code.size();
  load.p_memsz = load.p_filesz;
  load.p_align = 0x1000;
  std::string bytes(headers, '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, &load, sizeof load);
  return bytes + code;
}

inline const std::string& release_stand_in() {
  static const std::string bytes = read_binary(binary_dir() / "tests" / "release-stand-in");
  return bytes;
}

// The stand-in that, run, behaves as `mode` says and prints `text`.
inline std::string stand_in_release(const std::string& mode, const std::string& text) {
  std::string bytes = release_stand_in();
  const std::string marker = "\001release-stand-in/1\n";
  const auto at = bytes.find(marker);
  const std::string record = marker + mode + "\n" + text;
  if (at == std::string::npos || record.size() >= 512) {
    throw std::runtime_error("no room in the release stand-in's record");
  }
  std::memset(bytes.data() + at, 0, 512);
  std::memcpy(bytes.data() + at, record.data(), record.size());
  return bytes;
}

// A release that answers `--version` as `version`'s own build would.
inline std::string stand_in_release(const std::string& version) {
  return stand_in_release("answer", "orrery-desktop " + version);
}

// The program's header as the file holds it.
inline Elf64_Ehdr elf_header(const std::string& program) {
  Elf64_Ehdr header{};
  std::memcpy(&header, program.data(), sizeof header);
  return header;
}

// `program` cut right after its program headers: every header check passes, nothing loads.
inline std::string cut_after_program_headers(const std::string& program) {
  const Elf64_Ehdr header = elf_header(program);
  return program.substr(0, header.e_phoff + std::size_t{header.e_phnum} * header.e_phentsize);
}

// `program` with every `from` replaced by `to` of the same length (an interpreter, a library).
inline std::string with_bytes_replaced(std::string program, const std::string& from,
                                       const std::string& to) {
  if (from.size() != to.size() || program.find(from) == std::string::npos) {
    throw std::runtime_error("cannot replace " + from);
  }
  for (auto at = program.find(from); at != std::string::npos; at = program.find(from, at)) {
    program.replace(at, to.size(), to);
  }
  return program;
}

// A library this test program loads: a file of this machine's format that no loader starts.
inline std::string loaded_library(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto path = line.find('/');
    if (path != std::string::npos && line.find(name) != std::string::npos) {
      return read_binary(line.substr(path));
    }
  }
  throw std::runtime_error("not loaded: " + std::string(name));
}

struct Trial {
  std::string name;
  std::string program;
  std::string reason;  // empty: it answers as 1.0.69; each '*' stands for any text
};

// Releases as they really go wrong, each run as the offered 1.0.69 with a budget of 1500 ms; the
// reason names what a person can act on.
inline std::vector<Trial> broken_releases() {
  const std::string real = stand_in_release("1.0.69");
  return {
      {"a shared library", loaded_library("libsodium"),
       "it ended by signal 11 (Segmentation fault)"},
      {"a real program cut after its program headers", cut_after_program_headers(real),
       "cannot start it: Input/output error"},
      {"the first 64 bytes of a real program", real.substr(0, 64),
       "cannot start it: Exec format error"},
      {"a program whose loader this machine lacks",
       with_bytes_replaced(real, "/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.9"),
       "cannot start it: No such file or directory"},
      {"a program needing a library this machine lacks",
       with_bytes_replaced(real, "libc.so.6", "libc.so.9"),
       "it ended with exit code 127: *libc.so.9: cannot open shared object file: No such file or "
       "directory"},
      {"a program that says it is another version", stand_in_release("1.0.68"),
       "it printed `orrery-desktop 1.0.68`, not `orrery-desktop 1.0.69`"},
      {"a program that prints nothing", tiny_program(""),
       "it printed no version, not `orrery-desktop 1.0.69`"},
      {"a program that names the version twice",
       tiny_program("orrery-desktop 1.0.69\norrery-desktop 1.0.69\n"),
       "it printed `orrery-desktop 1.0.69?orrery-desktop 1.0.69`, not `orrery-desktop 1.0.69`"},
      {"a program that adds to the line", tiny_program("orrery-desktop 1.0.69 \n"),
       "it printed `orrery-desktop 1.0.69 `, not `orrery-desktop 1.0.69`"},
      {"a program that fails after naming it", tiny_program("orrery-desktop 1.0.69\n", 1, 3),
       "it ended with exit code 3"},
      {"a program that never ends", stand_in_release("hang", ""), "no answer within 1500 ms"},
  };
}

inline bool matches_pattern(const std::string& text, const std::string& pattern) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string::npos) {
    return text == pattern;
  }
  if (!text.starts_with(pattern.substr(0, first_star))) {
    return false;
  }
  std::size_t at = first_star;
  std::size_t from = first_star + 1;
  for (std::size_t star = pattern.find('*', from); star != std::string::npos;
       from = star + 1, star = pattern.find('*', from)) {
    const std::size_t found = text.find(pattern.substr(from, star - from), at);
    if (found == std::string::npos) {
      return false;
    }
    at = found + (star - from);
  }
  const std::string last = pattern.substr(from);
  return text.size() >= at + last.size() && text.ends_with(last);
}

}  // namespace orrery::test
