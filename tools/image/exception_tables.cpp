#include "exception_tables.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "checked_arithmetic.h"
#include "image.h"

namespace ombrel::image {
namespace {

using ombrel::checked::fits;

constexpr std::uint8_t kOmit = 0xff;

// A cursor over one table. `where` names the table in errors.
class Reader {
 public:
  // The bytes are not copied, so they must outlive the reader. `address` is the run-time address
  // of bytes[0].
  Reader(std::span<const std::uint8_t> bytes, std::uint64_t address, const char* where)
      : bytes_(bytes), address_(address), where_(where) {}

  std::size_t position() const { return position_; }
  std::uint64_t address() const { return address_ + position_; }
  bool at_end() const { return position_ >= bytes_.size(); }
  // The end itself is a valid position, so that an entry filling the section can be stepped over;
  // position_ never exceeds the size.
  void seek(std::size_t position) {
    if (position > bytes_.size()) fail("an offset runs past the end");
    position_ = position;
  }

  // Reads little-endian, whatever the host's byte order: the bytes 34 12 give 0x1234. The range
  // check comes before any byte is touched, and the other readers inherit it by going through
  // here.
  std::uint64_t fixed(unsigned size) {
    if (!fits(position_, size, bytes_.size())) fail("an entry runs past the end");
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint64_t{bytes_[position_ + i]} << (8 * i);
    position_ += size;
    return value;
  }
  std::int64_t signed_fixed(unsigned size) {
    const std::uint64_t value = fixed(size);
    if (size == 8) return static_cast<std::int64_t>(value);
    const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
    // Flipping the sign bit and subtracting it extends the sign: for two bytes, 0xfffe becomes
    // 0x7ffe, and minus 0x8000 that is -2.
    return static_cast<std::int64_t>((value ^ sign) - sign);
  }
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t byte = static_cast<std::uint8_t>(fixed(1));
      // Seven bits per byte, lowest group first: 90 01 gives 0x10 + (1 << 7) = 144. The guard is
      // needed because shifting a 64-bit value by 64 or more is undefined.
      if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
      if (shift > 70) fail("a LEB128 number is too long");
    }
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    do {
      byte = static_cast<std::uint8_t>(fixed(1));
      if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
      shift += 7;
      if (shift > 77) fail("a LEB128 number is too long");
    } while (byte & 0x80);
    // Bit 0x40 of the last byte is the sign and has to fill all higher bits: the single byte 7e
    // gives 0x7e with shift 7, which becomes -2.
    if (shift < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }
  // A string without its terminating zero runs into the range check of fixed() and fails there.
  std::string text() {
    std::string out;
    for (;;) {
      const char c = static_cast<char>(fixed(1));
      if (c == '\0') return out;
      out += c;
    }
  }

  // A pointer in one of the DW_EH_PE encodings. `function_start` serves the
  // function-relative form; the others that need a base this reader does not
  // know (text- and data-relative) are refused rather than guessed.
  std::uint64_t encoded(std::uint8_t encoding, unsigned pointer_size, std::uint64_t function_start = 0) {
    // Taken before the value is read, because the position-relative form counts from the field's
    // first byte. With encoding 0x1b, a field at 0x1000 holding 0xfffffff0 means 0x1000 - 0x10 =
    // 0xff0.
    const std::uint64_t field = address();
    std::uint64_t value = 0;
    switch (encoding & 0x0f) {
      case 0x00: value = fixed(pointer_size); break;
      case 0x01: value = uleb(); break;
      case 0x02: value = fixed(2); break;
      case 0x03: value = fixed(4); break;
      case 0x04: value = fixed(8); break;
      case 0x09: value = static_cast<std::uint64_t>(sleb()); break;
      case 0x0a: value = static_cast<std::uint64_t>(signed_fixed(2)); break;
      case 0x0b: value = static_cast<std::uint64_t>(signed_fixed(4)); break;
      case 0x0c: value = static_cast<std::uint64_t>(signed_fixed(8)); break;
      default: fail("pointer encoding " + hex(encoding) + " is unknown");
    }
    switch (encoding & 0x70) {
      case 0x00: break;
      case 0x10: value += field; break;
      case 0x40: value += function_start; break;
      default: fail("pointer encoding " + hex(encoding) + " needs a base this reader does not have");
    }
    // The sums above are done in 64 bits; a 32-bit image wraps at 4 GiB, so the carry or sign
    // extension above bit 31 must go.
    if (pointer_size == 4) value &= 0xffffffffu;
    return value;
  }

  // The address reported is the cursor's current one, which after a successful read is the byte
  // behind the field.
  [[noreturn]] void fail(const std::string& cause) const {
    throw ImageError(std::string("exception table '") + where_ + "' at " + hex(address()) + ": " + cause);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t address_;
  const char* where_;
  std::size_t position_ = 0;
};

struct CommonInformation {
  std::uint8_t fde_encoding = 0;  // absptr unless the augmentation says otherwise
  std::uint8_t lsda_encoding = kOmit;
  // Set by a leading 'z'. It also tells that each FDE using this entry carries a length-prefixed
  // data block of its own.
  bool has_augmentation_data = false;
};

// Expects the reader just behind the CIE's id field; `end` is the offset where the entry stops.
CommonInformation parse_cie(Reader& reader, std::size_t end, unsigned pointer_size) {
  CommonInformation cie;
  const auto version = reader.fixed(1);
  if (version != 1 && version != 3) reader.fail("CIE version " + std::to_string(version) + " is unknown");
  const std::string augmentation = reader.text();
  // This old form puts an extra pointer-sized field behind the string, so reading on would
  // misplace every later field.
  if (augmentation.find("eh") != std::string::npos) reader.fail("the 'eh' augmentation is not supported");
  reader.uleb();  // code alignment
  reader.sleb();  // data alignment
  if (version == 1) reader.fixed(1); else reader.uleb();  // return-address register
  if (reader.position() > end) reader.fail("a CIE runs past its entry");
  // Without 'z' there is no length and no data block, so the defaults stand: absolute pointers and
  // no LSDA.
  if (augmentation.empty() || augmentation[0] != 'z') return cie;
  cie.has_augmentation_data = true;
  const std::uint64_t length = reader.uleb();
  if (!fits(reader.position(), length, end)) reader.fail("CIE augmentation data runs past its entry");
  const std::size_t data_end = reader.position() + length;
  // Starts behind the 'z'. The operands lie in the order of their letters, so each has to be
  // consumed even if its value is not wanted.
  for (std::size_t i = 1; i < augmentation.size(); ++i) {
    switch (augmentation[i]) {
      case 'L': cie.lsda_encoding = static_cast<std::uint8_t>(reader.fixed(1)); break;
      case 'R': cie.fde_encoding = static_cast<std::uint8_t>(reader.fixed(1)); break;
      case 'P': {
        const auto encoding = static_cast<std::uint8_t>(reader.fixed(1));
        reader.encoded(encoding & 0x7f, pointer_size);  // personality: not needed here
        break;
      }
      case 'S': case 'B': break;
      default: i = augmentation.size(); break;  // unknown letters end what can be read; the length skips the rest
    }
  }
  reader.seek(data_end);
  return cie;
}

}  // namespace

// Common entries are passed over in the main loop and parsed again for each FDE that refers to
// them, so nothing is kept between entries.
std::vector<FrameDescription> parse_eh_frame(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                             unsigned pointer_size) {
  std::vector<FrameDescription> out;
  Reader reader(bytes, address, ".eh_frame");
  while (!reader.at_end()) {
    const std::size_t entry = reader.position();
    std::uint64_t length = reader.fixed(4);
    if (length == 0) break;  // the terminator
    if (length == 0xffffffffu) length = reader.fixed(8);
    // The id field starts here, and an FDE's distance to its CIE counts from this point: an id of
    // 0x1c at offset 0x1c leads to offset 0.
    const std::size_t body = reader.position();
    if (!fits(body, length, bytes.size())) reader.fail("an entry runs past the end");
    const std::size_t end = body + length;
    const std::uint64_t id = reader.fixed(4);
    if (id != 0) {
      // A frame description: `id` is the distance back to its CIE.
      if (id > body) reader.fail("an FDE points before the section");
      // A second cursor reads the CIE, so the main one stays in the middle of the FDE.
      Reader cie_reader(bytes, address, ".eh_frame");
      const std::size_t cie_at = body - id;
      cie_reader.seek(cie_at);
      std::uint64_t cie_length = cie_reader.fixed(4);
      if (cie_length == 0xffffffffu) cie_length = cie_reader.fixed(8);
      if (!fits(cie_reader.position(), cie_length, bytes.size())) cie_reader.fail("a CIE runs past the end");
      const std::size_t cie_end = cie_reader.position() + cie_length;
      if (cie_reader.fixed(4) != 0) cie_reader.fail("an FDE points at another FDE");
      const CommonInformation cie = parse_cie(cie_reader, cie_end, pointer_size);

      FrameDescription fde;
      fde.begin = reader.encoded(cie.fde_encoding, pointer_size);
      // The second field is a length, not an address, so only the number format is kept and no
      // base is added. Begin 0x1000 and length 0x40 give an exclusive end of 0x1040.
      const auto fde_end = ombrel::checked::add(fde.begin, reader.encoded(cie.fde_encoding & 0x0f, pointer_size));
      if (!fde_end) reader.fail("an FDE's code range wraps around");
      fde.end = *fde_end;
      if (reader.position() > end) reader.fail("an FDE's code range runs past its entry");
      if (cie.has_augmentation_data) {
        const std::uint64_t data_length = reader.uleb();
        if (!fits(reader.position(), data_length, end)) reader.fail("FDE augmentation data runs past its entry");
        const std::size_t data_end = reader.position() + data_length;
        if (cie.lsda_encoding != kOmit && data_length > 0) {
          const std::uint64_t lsda = reader.encoded(cie.lsda_encoding & 0x7f, pointer_size, fde.begin);
          if (cie.lsda_encoding & 0x80) reader.fail("an indirect LSDA pointer is not supported");
          if (lsda != 0) fde.lsda = lsda;
        }
        reader.seek(data_end);
      }
      out.push_back(fde);
    }
    (void)entry;
    // Skips the call-frame instructions, which are not needed. The length is not zero here, so the
    // loop moves forward on each pass.
    reader.seek(end);
  }
  return out;
}

std::vector<std::uint64_t> parse_landing_pads(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                              std::uint64_t function_start, unsigned pointer_size) {
  Reader reader(bytes, address, ".gcc_except_table");
  // Landing pads count from the function's start unless the header gives a base of its own.
  std::uint64_t landing_pad_base = function_start;
  const auto lpstart_encoding = static_cast<std::uint8_t>(reader.fixed(1));
  if (lpstart_encoding != kOmit) landing_pad_base = reader.encoded(lpstart_encoding, pointer_size, function_start);
  const auto ttype_encoding = static_cast<std::uint8_t>(reader.fixed(1));
  // The offset of the type table is read only to get past it.
  if (ttype_encoding != kOmit) reader.uleb();
  const auto call_site_encoding = static_cast<std::uint8_t>(reader.fixed(1));
  const std::uint64_t table_length = reader.uleb();
  if (!fits(reader.position(), table_length, bytes.size())) reader.fail("the call-site table runs past the section");
  // The action and type tables lie behind this point and are not read.
  const std::size_t table_end = reader.position() + table_length;
  std::vector<std::uint64_t> pads;
  while (reader.position() < table_end) {
    // Offsets, not addresses: only the number format of the encoding applies.
    reader.encoded(call_site_encoding & 0x0f, pointer_size);  // start
    reader.encoded(call_site_encoding & 0x0f, pointer_size);  // length
    const std::uint64_t pad = reader.encoded(call_site_encoding & 0x0f, pointer_size);
    reader.uleb();  // action
    if (reader.position() > table_end) reader.fail("a call-site entry runs past its table");
    // Zero means that the call site has no landing pad, so it must not be turned into the base
    // address itself.
    if (pad == 0) continue;
    std::uint64_t at = landing_pad_base + pad;
    if (pointer_size == 4) at &= 0xffffffffu;
    // Several call sites may share one pad. The linear search keeps table order, which a set would
    // lose.
    if (std::find(pads.begin(), pads.end(), at) == pads.end()) pads.push_back(at);
  }
  return pads;
}

std::vector<HandlerEntry> read_handler_entries(const Image& image, const std::string& name) {
  const Section* frames = nullptr;
  for (const auto& section : image.sections()) {
    if (section.name == ".eh_frame") frames = &section;
  }
  if (frames == nullptr) return {};
  std::vector<HandlerEntry> handlers;
  for (const auto& fde : parse_eh_frame(frames->bytes, frames->address, image.pointer_size())) {
    if (!fde.lsda) continue;
    const Section* table = image.section_at(*fde.lsda);
    if (table == nullptr || *fde.lsda - table->address >= table->bytes.size()) {
      throw ImageError("cannot read image '" + name + "': the exception table of the FDE for " + hex(fde.begin) +
                       " at " + hex(*fde.lsda) + " lies outside the image");
    }
    const auto rest = std::span<const std::uint8_t>(table->bytes).subspan(*fde.lsda - table->address);
    for (const auto pad : parse_landing_pads(rest, *fde.lsda, fde.begin, image.pointer_size())) {
      handlers.push_back(HandlerEntry{pad, fde.begin});
    }
  }
  return handlers;
}

}  // namespace ombrel::image
