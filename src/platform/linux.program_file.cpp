#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env.hpp"
#include "platform/linux.unique_fd.hpp"
#include "platform/program_file.hpp"

namespace orrery::platform {
namespace {

// The first sizeof(Elf64_Ehdr) bytes of `path`, or the reason there are not that many.
Result<Elf64_Ehdr> read_header(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return fail(errno_text(errno));
  }
  unsigned char bytes[sizeof(Elf64_Ehdr)];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got =
        ::pread(fd.get(), bytes + have, sizeof bytes - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return fail(errno_text(errno));
    }
    if (got == 0) {
      return fail("shorter than a program header");
    }
    have += static_cast<std::size_t>(got);
  }
  Elf64_Ehdr header{};
  std::memcpy(&header, bytes, sizeof header);
  return header;
}

// This machine's programs look like the one running now; read once, before an update could
// replace the file behind it (the link names the running image even then).
const Result<Elf64_Ehdr>& own_header() {
  static const Result<Elf64_Ehdr> header = read_header("/proc/self/exe");
  return header;
}

}  // namespace

Result<void> check_program_for_this_machine(const std::filesystem::path& file) {
  const auto& own = own_header();
  if (!own) {
    return fail("cannot read the running program's header: " + own.error());
  }
  auto read = read_header(file.c_str());
  if (!read) {
    return fail(read.error());
  }
  const Elf64_Ehdr& h = *read;
  const unsigned char* id = h.e_ident;
  if (std::memcmp(id, ELFMAG, SELFMAG) != 0) {
    return fail("not an ELF file");
  }
  // Only the 64-bit layout is read here, so a program of another class is refused outright.
  if (id[EI_CLASS] != ELFCLASS64 || own->e_ident[EI_CLASS] != ELFCLASS64) {
    return fail("not a 64-bit program like this one");
  }
  // With the running program's byte order, the fields below read as this machine's numbers.
  if (id[EI_DATA] != own->e_ident[EI_DATA]) {
    return fail("another byte order");
  }
  if (id[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT) {
    return fail("an unknown ELF version");
  }
  if (id[EI_OSABI] != ELFOSABI_SYSV && id[EI_OSABI] != ELFOSABI_GNU) {
    return fail("built for another operating system");
  }
  if (h.e_machine != own->e_machine) {
    return fail("built for another processor");
  }
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN) {
    return fail("not an executable");
  }
  if (h.e_ehsize != sizeof(Elf64_Ehdr) || h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0) {
    return fail("no program headers to load");
  }
  return {};
}

}  // namespace orrery::platform
