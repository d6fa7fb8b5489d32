/*
 * Lets a trace be given either as a plain file or as a tar archive that also carries modules, and
 * writes such archives. The constructor looks at the first block of its argument: a plain trace is
 * used where it lies, while an archive is unpacked into a temporary folder that the object owns
 * and removes. Unpacking checks each member's name, type and size before creating its file, and a
 * failure removes what was made so far. The writer streams each member's file into the output and
 * commits that output only once the archive is closed. Names built for modules here follow the
 * layout that the reading side accepts.
 */
#include "trace_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "output.h"

namespace ombrel::profile {

namespace {

constexpr char kTraceMagic[8] = {'O', 'M', 'B', 'R', 'E', 'L', 'T', 'R'};
constexpr size_t kMaxMembers = 4096;  // a trace names a few dozen modules; this bounds the work on a hostile file

// Lowercase digits only, and an empty text is refused, so a module's name cannot have an empty
// part.
bool is_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The only names an archive may hold: one trace at the top, and modules in
// the build-id tree. Nothing else can name a place outside the folder.
enum class MemberKind { Trace, Module, Folder, Invalid };

// Decides by position: ".build-id/" takes 10 characters, two hex digits stand at 10 and 11, and a
// slash at 12. So ".build-id/ab/" (13 characters) is a folder and ".build-id/ab/cdef.debug" a
// module.
MemberKind member_kind(const std::string& name) {
  if (name == ".build-id/" || (name.size() == 13 && name.rfind(".build-id/", 0) == 0 && name[12] == '/' &&
                               is_hex(name.substr(10, 2)))) {
    return MemberKind::Folder;
  }
  if (name.rfind(".build-id/", 0) == 0) {
    // 15 is the 13 characters of the folder part plus at least two for the rest.
    if (name.size() < 15 || name[12] != '/' || !is_hex(name.substr(10, 2))) return MemberKind::Invalid;
    std::string rest = name.substr(13);
    // The suffix goes only when something stands before it; a bare ".debug" keeps its dot and
    // fails the hex test below.
    if (rest.size() > 6 && rest.compare(rest.size() - 6, 6, ".debug") == 0) rest.resize(rest.size() - 6);
    // Hex digits alone leave no room for a further slash or for "..".
    return is_hex(rest) && rest.size() <= 126 ? MemberKind::Module : MemberKind::Invalid;
  }
  if (name.empty() || name.size() > 255 || name[0] == '.' || name.find('/') != std::string::npos) {
    return MemberKind::Invalid;
  }
  return MemberKind::Trace;
}

// A file that cannot be opened, is not regular or is shorter than one 512-byte tar block counts as
// no archive, and its path is then taken as a plain trace. O_NONBLOCK keeps the open from waiting
// on a FIFO.
bool looks_like_tar(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char block[512];
  struct stat status;
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const bool whole = regular && ::read(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block);
  ::close(fd);
  // The trace's own magic is tested first: a trace that happens to hold "ustar" at offset 257 is
  // still a trace.
  if (!whole || std::memcmp(block, kTraceMagic, sizeof kTraceMagic) == 0) return false;
  return std::memcmp(block + 257, "ustar", 5) == 0;
}

// A bare file name has an empty parent path, which stands for the current folder.
std::string parent_folder(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Frees the handle on every way out, including the exceptions that leave unpack().
struct ReadArchive {
  archive* handle = archive_read_new();
  ~ReadArchive() { archive_read_free(handle); }
};

struct WriteArchive {
  archive* handle = archive_write_new();
  ~WriteArchive() { archive_write_free(handle); }
};

// Unpacks `path` into `folder`, which is new and private, registering each
// file and folder it makes before making it. Returns the trace's path
// inside it; throws Error.
std::string unpack(const std::string& path, const std::string& folder, std::vector<cleanup::Registration>& registered) {
  const auto bad = [&](const std::string& cause) { fail("cannot read archive", path, cause, kInputDamaged); };
  struct stat status;
  if (stat(path.c_str(), &status) != 0) bad(std::strerror(errno));
  // Only the tar format is enabled and no decompression filter, so the members' data cannot add up
  // to more than the archive's own size.
  const uint64_t budget = static_cast<uint64_t>(status.st_size);

  ReadArchive reader;
  if (!reader.handle) bad("out of memory");
  archive_read_support_format_tar(reader.handle);
  if (archive_read_open_filename(reader.handle, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    bad(archive_error_string(reader.handle));
  }
  std::string trace;
  std::set<std::string> folders;  // made inside `folder`, each registered once
  uint64_t unpacked = 0;
  size_t members = 0;
  std::vector<char> buffer(1 << 20);
  archive_entry* entry = nullptr;
  int status_code;
  while ((status_code = archive_read_next_header(reader.handle, &entry)) == ARCHIVE_OK) {
    const char* raw_name = archive_entry_pathname(entry);
    // A member without a readable name gets an empty one, which member_kind() refuses.
    const std::string name = raw_name ? raw_name : "";
    if (++members > kMaxMembers) bad("more than " + std::to_string(kMaxMembers) + " members");
    const MemberKind kind = member_kind(name);
    if (kind == MemberKind::Invalid) {
      bad("member '" + name + "' is neither the trace nor a module under .build-id/");
    }
    const auto type = archive_entry_filetype(entry);
    if (kind == MemberKind::Folder) {
      if (type != AE_IFDIR) bad("member '" + name + "' is not a folder");
      // Nothing is made for a folder entry; the folders a module needs come from its own name
      // below.
      continue;
    }
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      bad("member '" + name + "' is not a regular file");
    }
    if (archive_entry_sparse_count(entry) > 0) bad("member '" + name + "' is a sparse file");
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) bad("member '" + name + "' has no size");
    const auto size = static_cast<uint64_t>(archive_entry_size(entry));
    // `unpacked` never exceeds `budget`, so the subtraction cannot wrap. With an archive of 10240
    // bytes and 6000 unpacked, a member of 5000 is refused because only 4240 remain.
    if (size > budget - unpacked) bad("member '" + name + "' is larger than the archive");
    if (kind == MemberKind::Trace) {
      if (!trace.empty()) bad("it holds two traces, '" + trace + "' and '" + name + "'");
      trace = name;
    }
    std::error_code ignored;
    const std::string target = folder + "/" + name;
    if (kind == MemberKind::Module) {
      // The first 12 characters are the inner folder, such as ".build-id/ab". The outer folder is
      // registered before the inner one, and the set keeps modules that share a folder from
      // registering it again.
      for (const std::string& inner : {folder + "/.build-id", folder + "/" + name.substr(0, 12)}) {
        if (folders.insert(inner).second) registered.emplace_back(inner, cleanup::Registration::Kind::Folder);
      }
      // An error here is not lost: the open below then fails and reports it.
      std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ignored);
    }
    registered.emplace_back(target, cleanup::Registration::Kind::File);
    // O_EXCL and O_NOFOLLOW: a member named twice, or anything already in the
    // way, is refused rather than written through.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) bad("member '" + name + "': " + (errno == EEXIST ? std::string("appears twice") : std::strerror(errno)));
    uint64_t copied = 0;
    for (;;) {
      const la_ssize_t got = archive_read_data(reader.handle, buffer.data(), buffer.size());
      if (got < 0) {
        ::close(fd);
        bad(archive_error_string(reader.handle));
      }
      if (got == 0) break;
      copied += static_cast<uint64_t>(got);
      if (copied > size) {
        ::close(fd);
        bad("member '" + name + "' holds more than its size");
      }
      // write() may take fewer bytes than asked, so the rest is offered again from `done`.
      for (la_ssize_t done = 0; done < got;) {
        const ssize_t wrote = ::write(fd, buffer.data() + done, static_cast<size_t>(got - done));
        if (wrote < 0) {
          // Saved first, since close() may change errno.
          const int cause = errno;
          ::close(fd);
          bad("cannot unpack into '" + folder + "': " + std::strerror(cause));
        }
        done += wrote;
      }
    }
    ::close(fd);
    if (copied != size) bad("member '" + name + "' is cut short");
    unpacked += size;
  }
  // Any status other than ARCHIVE_OK ends the loop, warnings included, and only a proper end of
  // the archive is accepted.
  if (status_code != ARCHIVE_EOF) bad(archive_error_string(reader.handle) ? archive_error_string(reader.handle) : "damaged");
  if (trace.empty()) bad("it holds no trace");
  return folder + "/" + trace;
}

}  // namespace

TraceFile::TraceFile(const std::string& argument) : argument_(argument), path_(argument) {
  if (!looks_like_tar(argument)) {
    folder_ = parent_folder(argument);
    return;
  }
  const char* temporary = std::getenv("TMPDIR");
  std::string folder = std::string(temporary && *temporary ? temporary : "/tmp") + "/ombrel-archive-XXXXXX";
  {
    // mkdtemp chooses the name, so this folder can be registered only after it exists, unlike
    // those in unpack(). The scope spans both steps.
    const cleanup::SignalsHeld held;
    if (mkdtemp(folder.data()) == nullptr) {
      fail("cannot read archive", argument, std::string("cannot make a folder to unpack it: ") + std::strerror(errno));
    }
    registered_.emplace_back(folder, cleanup::Registration::Kind::Folder);
  }
  unpacked_ = folder;
  try {
    path_ = unpack(argument, folder, registered_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the folder is removed
    // here.
    std::error_code ignored;
    std::filesystem::remove_all(unpacked_, ignored);
    unpacked_.clear();
    registered_.clear();
    throw;
  }
  folder_ = folder;
}

TraceFile::~TraceFile() {
  if (unpacked_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(unpacked_, ignored);
}

// A moved-from string need not be empty, hence the exchange: the source must hold no folder name,
// or its destructor would delete the folder now owned here.
TraceFile::TraceFile(TraceFile&& other) noexcept
    : argument_(std::move(other.argument_)),
      path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      unpacked_(std::exchange(other.unpacked_, {})),
      registered_(std::move(other.registered_)) {}

// The folder held so far is removed before its name is overwritten; without the self-assignment
// test that would delete the object's own files.
TraceFile& TraceFile::operator=(TraceFile&& other) noexcept {
  if (this != &other) {
    if (!unpacked_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(unpacked_, ignored);
    }
    argument_ = std::move(other.argument_);
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
    unpacked_ = std::exchange(other.unpacked_, {});
    registered_ = std::move(other.registered_);
  }
  return *this;
}

// "abcdef12" gives ".build-id/ab/cdef12". An id shorter than two characters makes substr throw,
// and member_kind() accepts the result only with at least two more hex digits after those.
std::string archive_member_name(const std::string& build_id) {
  return ".build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2);
}

// Failures of a member's file are reported under that file with kInputDamaged, failures of the
// output under the output's path without it. Member names are written as given, not checked
// against member_kind().
uint64_t write_archive(const std::string& output, const std::vector<ArchiveMember>& members) {
  OutputFile file(output);
  WriteArchive writer;
  const auto bad = [&](const std::string& cause) { fail("cannot write", output, cause); };
  if (!writer.handle) bad("out of memory");
  // ustar headers where they suffice (the readers' test for an archive),
  // pax extensions for members beyond ustar's 8 GiB.
  archive_write_set_format_pax_restricted(writer.handle);
  // Leaves the last block without padding to the full block size.
  archive_write_set_bytes_in_last_block(writer.handle, 1);
  if (archive_write_open_fd(writer.handle, file.descriptor()) != ARCHIVE_OK) bad(archive_error_string(writer.handle));
  std::vector<char> buffer(1 << 20);
  for (const auto& member : members) {
    const int fd = ::open(member.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      const int cause = fd < 0 ? errno : EINVAL;
      if (fd >= 0) ::close(fd);
      fail("cannot read", member.file, cause == EINVAL ? "not a regular file" : std::strerror(cause), kInputDamaged);
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, status.st_size);
    archive_entry_set_mtime(entry, status.st_mtim.tv_sec, 0);
    const int header = archive_write_header(writer.handle, entry);
    archive_entry_free(entry);
    if (header != ARCHIVE_OK) {
      ::close(fd);
      bad(archive_error_string(writer.handle));
    }
    // The header already states this size, so exactly that many bytes must follow: a file that
    // grows meanwhile is cut there, and one that shrinks is an error.
    uint64_t left = static_cast<uint64_t>(status.st_size);
    while (left > 0) {
      const ssize_t got = ::read(fd, buffer.data(), std::min<uint64_t>(buffer.size(), left));
      if (got <= 0) {
        const int cause = got < 0 ? errno : 0;
        ::close(fd);
        fail("cannot read", member.file, cause ? std::strerror(cause) : "it shrank while being archived",
             kInputDamaged);
      }
      if (archive_write_data(writer.handle, buffer.data(), static_cast<size_t>(got)) != got) {
        ::close(fd);
        bad(archive_error_string(writer.handle));
      }
      left -= static_cast<uint64_t>(got);
    }
    ::close(fd);
  }
  // Closing writes the end of the archive and can still fail. The destructor would drop that
  // result, so it is checked here, before the commit.
  if (archive_write_close(writer.handle) != ARCHIVE_OK) bad(archive_error_string(writer.handle));
  file.commit();
  std::error_code ignored;
  return std::filesystem::file_size(output, ignored);
}

}  // namespace ombrel::profile
