// The control unit's Linux part: the probed modules' symbol tables, the
// toggle signal, sleeping, and the note that leads the control library to
// the runtime's control block.
#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "control.h"
#include "probes/ombrel_control_block.h"

// The note: name "Ombrel", type OMBREL_CONTROL_NOTE, and as its descriptor
// the control block's address less the descriptor's own, a link-time
// constant (no relocation at load). The linker puts allocated notes in the
// image's PT_NOTE segment, which the control library walks.
#if defined(__x86_64__)
#define OMBREL_NOTE_WORD ".quad"
#define OMBREL_NOTE_SIZE "8"
#else
#define OMBREL_NOTE_WORD ".long"
#define OMBREL_NOTE_SIZE "4"
#endif
__asm__(
    ".pushsection .note.ombrel.control, \"a\", @note\n"
    ".balign 4\n"
    ".long 7\n"
    ".long " OMBREL_NOTE_SIZE "\n"
    ".long 0x4F4D4231\n"
    ".asciz \"Ombrel\"\n"
    ".balign 4\n"
    "1: " OMBREL_NOTE_WORD " ombrel_control_block - 1b\n"
    ".balign 4\n"
    ".popsection\n");

namespace ombrel::runtime::control::platform {
namespace {

std::string executable_path() {
  char buffer[4096];
  const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// A module that imports the entry probe carries probes.
bool imports_probes(const dl_phdr_info& info) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) return false;
  std::uintptr_t symbols = 0, strings = 0, hash = 0, gnu_hash = 0, entry_size = sizeof(ElfW(Sym));
  for (const auto* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_SYMTAB) symbols = d->d_un.d_ptr;
    if (d->d_tag == DT_STRTAB) strings = d->d_un.d_ptr;
    if (d->d_tag == DT_HASH) hash = d->d_un.d_ptr;
    if (d->d_tag == DT_GNU_HASH) gnu_hash = d->d_un.d_ptr;
    if (d->d_tag == DT_SYMENT) entry_size = d->d_un.d_val;
  }
  // The loader relocates these pointers where the dynamic section is
  // writable; an unrelocated one is below the bias.
  const auto relocated = [&](std::uintptr_t address) { return address < info.dlpi_addr ? address + info.dlpi_addr : address; };
  if (symbols == 0 || strings == 0) return false;
  symbols = relocated(symbols);
  strings = relocated(strings);
  // The symbol count: DT_HASH's nchain, or (GNU hash only) the strings
  // table's start, which follows the symbols in every linker's layout.
  std::size_t count = 0;
  if (hash != 0) {
    count = reinterpret_cast<const std::uint32_t*>(relocated(hash))[1];
  } else if (gnu_hash != 0 && strings > symbols) {
    count = (strings - symbols) / entry_size;
  }
  for (std::size_t i = 1; i < count && i < (1u << 20); ++i) {
    const auto* symbol = reinterpret_cast<const ElfW(Sym)*>(symbols + i * entry_size);
    if (symbol->st_shndx != SHN_UNDEF) continue;
    if (std::strcmp(reinterpret_cast<const char*>(strings + symbol->st_name), "_CAP_Enter_Function") == 0) return true;
  }
  return false;
}

// The file's functions (its symbol table, or without one its dynamic one),
// at their run-time addresses.
void read_functions(const std::string& path, std::uintptr_t bias, std::vector<FunctionName>& functions) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  struct stat facts {};
  void* mapped = MAP_FAILED;
  if (::fstat(file, &facts) == 0 && facts.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    mapped = ::mmap(nullptr, static_cast<std::size_t>(facts.st_size), PROT_READ, MAP_PRIVATE, file, 0);
  }
  ::close(file);
  if (mapped == MAP_FAILED) return;
  const auto size = static_cast<std::size_t>(facts.st_size);
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  const auto fits = [&](std::uint64_t offset, std::uint64_t length) { return offset <= size && length <= size - offset; };
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_shentsize == sizeof(ElfW(Shdr)) &&
      fits(header->e_shoff, std::uint64_t{header->e_shnum} * sizeof(ElfW(Shdr)))) {
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    const ElfW(Shdr)* table = nullptr;
    for (unsigned i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_SYMTAB) table = &sections[i];
    }
    for (unsigned i = 0; table == nullptr && i < header->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_DYNSYM) table = &sections[i];
    }
    if (table != nullptr && table->sh_link < header->e_shnum && fits(table->sh_offset, table->sh_size)) {
      const ElfW(Shdr)& names = sections[table->sh_link];
      if (fits(names.sh_offset, names.sh_size)) {
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + table->sh_offset);
        const std::size_t count = table->sh_size / sizeof(ElfW(Sym));
        const char* const strings = reinterpret_cast<const char*>(bytes + names.sh_offset);
        for (std::size_t i = 0; i < count; ++i) {
          const auto& symbol = symbols[i];
          const unsigned type = ELF64_ST_TYPE(symbol.st_info);
          if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0) continue;
          if (symbol.st_name >= names.sh_size) continue;
          const char* name = strings + symbol.st_name;
          const std::size_t length = strnlen(name, names.sh_size - symbol.st_name);
          functions.push_back({static_cast<std::uintptr_t>(symbol.st_value + bias), std::string(name, length)});
        }
      }
    }
  }
  ::munmap(mapped, size);
}

struct Walk {
  std::uint64_t seen;
  std::uint64_t index = 0;
  std::vector<FunctionName>* functions;
};

int look_at_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  const std::uint64_t index = walk.index++;
  if (index < walk.seen) return 0;
  if (!imports_probes(*info)) return 0;
  const std::string path = index == 0 ? executable_path() : std::string(info->dlpi_name ? info->dlpi_name : "");
  if (!path.empty()) read_functions(path, info->dlpi_addr, *walk.functions);
  return 0;
}

}  // namespace

// Modules go in load order and the loader appends: those past `seen` are
// the new ones. (A module unloaded shifts the count; its successors are
// looked at again, which adds nothing twice.)
bool new_probed_functions(std::uint64_t& seen, std::vector<FunctionName>& functions) {
  Walk walk{seen, 0, &functions};
  dl_iterate_phdr(look_at_module, &walk);
  seen = walk.index;
  return true;
}

bool reads_symbol_tables() { return true; }

int signal_number(const std::string& text) {
  int number = 0;
  bool digits = !text.empty();
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (text.size() > 3) return 0;
    number = std::stoi(text);
    return number >= 1 && number < NSIG && number != SIGKILL && number != SIGSTOP && number != SIGBUS ? number : 0;
  }
  std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
  static const struct {
    const char* name;
    int number;
  } names[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
               {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT},
               {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU}, {"URG", SIGURG},   {"XCPU", SIGXCPU},
               {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"POLL", SIGPOLL},
               {"SYS", SIGSYS}};
  for (const auto& entry : names) {
    if (name == entry.name) return entry.number;
  }
  if (name.rfind("RTMIN+", 0) == 0 || name.rfind("RTMAX-", 0) == 0) {
    const std::string rest = name.substr(6);
    if (rest.empty() || rest.size() > 2 || rest.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int offset = std::stoi(rest);
    number = name[5] == '+' ? SIGRTMIN + offset : SIGRTMAX - offset;
    return number >= SIGRTMIN && number <= SIGRTMAX ? number : 0;
  }
  return 0;
}

bool install_signal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0;
}

bool glob_matches(const std::string& pattern, const std::string& name) {
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

void sleep_ns(std::uint64_t ns) {
  timespec left{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace ombrel::runtime::control::platform
