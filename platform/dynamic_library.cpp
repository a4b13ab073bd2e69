/*
 * Loads shared libraries with dlopen only after checking that the ELF file is whole.
 * CheckElfExtents reads the ELF header, the program header table and the section header table with
 * plain file reads, and confirms that every extent they name lies inside the file. Open refuses
 * the file when a reason comes back, and keeps the dlopen handle for dlsym lookups.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace platform {
namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The header structs are read in this process's raw layout, so a file's class and data encoding
// must match its own.
constexpr unsigned char kOwnByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kOwnByteOrder = ELFDATA2MSB;
#endif
#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kOwnClass = ELFCLASS64;
#else
constexpr unsigned char kOwnClass = ELFCLASS32;
#endif

constexpr const char* kCutShort = "file shorter than its ELF headers say";

// offset + size within a file of file_size bytes, without overflow.
bool Within(uint64_t offset, uint64_t size, uint64_t file_size) {
  // Subtracting rather than adding cannot wrap: offset 90, size 20 and file 100 give 20 <= 10,
  // false.
  return offset <= file_size && size <= file_size - offset;
}

// count entries of entry_size bytes from offset, read into out.
template <typename T>
bool ReadTable(std::ifstream& in, uint64_t offset, size_t count, std::vector<T>& out) {
  // A short read sets the stream's failbit, so false means the table is incomplete.
  out.resize(count);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  return static_cast<bool>(in);
}

}  // namespace

std::string CheckElfExtents(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "cannot open the file";
  const auto end = in.tellg();
  if (end < 0) return "cannot read the file";
  const uint64_t file_size = static_cast<uint64_t>(end);
  Ehdr h{};
  if (file_size < sizeof h) return kCutShort;
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(&h), sizeof h)) return "cannot read the file";
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (h.e_ident[EI_CLASS] != kOwnClass || h.e_ident[EI_DATA] != kOwnByteOrder)
    return "an ELF file of another machine";
  if (h.e_type != ET_DYN) return "not a shared library";
  // Entries of another size could not be read as an array of Phdr.
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(Phdr)) return "no valid program headers";
  // The count is widened to 64 bits before the multiply, so the product cannot overflow.
  if (!Within(h.e_phoff, uint64_t{h.e_phnum} * sizeof(Phdr), file_size)) return kCutShort;
  std::vector<Phdr> segments;
  if (!ReadTable(in, h.e_phoff, h.e_phnum, segments)) return "cannot read the file";
  for (const Phdr& p : segments)
    if (!Within(p.p_offset, p.p_filesz, file_size)) return kCutShort;
  // Section headers are not needed to load, but a file cut short loses them
  // first: they sit at its end.
  if (h.e_shnum == 0) return {};
  if (h.e_shentsize != sizeof(Shdr)) return "no valid section headers";
  if (!Within(h.e_shoff, uint64_t{h.e_shnum} * sizeof(Shdr), file_size)) return kCutShort;
  std::vector<Shdr> sections;
  if (!ReadTable(in, h.e_shoff, h.e_shnum, sections)) return "cannot read the file";
  // SHT_NOBITS sections take no bytes in the file, so only the others are checked.
  for (const Shdr& s : sections)
    if (s.sh_type != SHT_NOBITS && !Within(s.sh_offset, s.sh_size, file_size)) return kCutShort;
  return {};
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* why) {
  const std::string unsafe = CheckElfExtents(path);
  if (!unsafe.empty()) {
    if (why) *why = unsafe;
    return nullptr;
  }
  // RTLD_NOW resolves every symbol now, so an unresolved one fails here rather than at its first
  // call; RTLD_LOCAL keeps this library's symbols from serving later loads.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (why) {
      const char* error = dlerror();
      *why = error ? error : "dlopen failed";
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

void* DynamicLibrary::Symbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace platform
