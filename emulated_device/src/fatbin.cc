// The fat binary layout as nvcc 13 and fatbinary write it (read from their output; all fields
// little-endian).
//
// Wrapper, one per unit (section .nvFatBinSegment), 24 bytes:
//   +0 u32 magic 0x466243b1   +4 u32 version: 1 = the data is one fat binary
//   +8 pointer to the fat binary (section .nv_fatbin)   +16 pointer, unused here
// Container header, 16 bytes:
//   +0 u32 magic 0xba55ed50   +4 u16 version 1   +6 u16 header size
//   +8 u64 bytes of images after the header
// Image header, at the container's header size, then each image after the previous payload:
//   +0x00 u16 kind: 1 PTX, 2 ELF        +0x02 u16 0x0101
//   +0x04 u32 header size: the payload follows at this offset
//   +0x08 u64 payload size (padded)     +0x10 u32 compressed size, 0 if not compressed
//   +0x14 u32 offset of the ptxas options in the header (PTX)
//   +0x18 u16 minor, +0x1a u16 major version (PTX ISA for PTX, ELF ABI for ELF)
//   +0x1c u32 target: compute capability * 10 (75 for sm_75 / compute_75)
//   +0x20 u32 offset, +0x24 u32 size of an object name (0 for nvcc's output)
//   +0x28 u64 flags: 0x1 64-bit, 0x10 Linux, 0x2000 LZ4-compressed, 0x8000 Zstandard-compressed
//   +0x30 u64 0                         +0x38 u64 uncompressed size of a compressed payload
// PTX text is NUL-terminated and padded with NULs to the payload size.
#include "fatbin.h"

#include <cstring>

namespace emucuda::detail {
namespace {

constexpr uint32_t kWrapperMagic = 0x466243b1u;
constexpr uint32_t kWrapperVersion = 1;
constexpr uint32_t kFatbinMagic = 0xba55ed50u;
constexpr size_t kFatbinHeaderSize = 16;
constexpr size_t kImageHeaderMinSize = 0x40;
constexpr uint64_t kFlagCompressedLz4 = 0x2000;
constexpr uint64_t kFlagCompressedZstd = 0x8000;

template <typename T>
T field(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

struct Wrapper {
  uint32_t magic;
  uint32_t version;
  const char* data;
  const void* unused;
};

bool read_image(std::string_view bytes, size_t offset, FatbinImage* image, size_t* next, std::string* error) {
  if (bytes.size() - offset < kImageHeaderMinSize) {
    *error = "image header at " + std::to_string(offset) + " runs past the fat binary";
    return false;
  }
  const char* header = bytes.data() + offset;
  uint32_t header_size = field<uint32_t>(header + 0x04);
  uint64_t payload_size = field<uint64_t>(header + 0x08);
  if (header_size < kImageHeaderMinSize || header_size > bytes.size() - offset ||
      payload_size > bytes.size() - offset - header_size) {
    *error = "image at " + std::to_string(offset) + " runs past the fat binary";
    return false;
  }
  uint64_t flags = field<uint64_t>(header + 0x28);
  image->kind = static_cast<ImageKind>(field<uint16_t>(header));
  image->arch = static_cast<int32_t>(field<uint32_t>(header + 0x1c));
  image->compressed = (flags & (kFlagCompressedLz4 | kFlagCompressedZstd)) != 0 || field<uint32_t>(header + 0x10) != 0;
  image->payload = bytes.substr(offset + header_size, payload_size);
  if (image->kind == ImageKind::ptx && !image->compressed) {
    image->payload = image->payload.substr(0, image->payload.find('\0'));
  }
  *next = offset + header_size + payload_size;
  return true;
}

}  // namespace

bool fatbin_of_wrapper(const void* wrapper, std::string_view* fatbin, std::string* error) {
  Wrapper w;
  std::memcpy(&w, wrapper, sizeof w);
  if (w.magic != kWrapperMagic) {
    *error = "not an nvcc fat binary wrapper";
    return false;
  }
  if (w.version != kWrapperVersion) {
    *error = "wrapper version " + std::to_string(w.version) + ": relocatable device code is not supported";
    return false;
  }
  if (w.data == nullptr || field<uint32_t>(w.data) != kFatbinMagic) {
    *error = "the wrapper's data is not a fat binary";
    return false;
  }
  uint16_t header_size = field<uint16_t>(w.data + 6);
  *fatbin = std::string_view(w.data, header_size + field<uint64_t>(w.data + 8));
  return true;
}

bool read_fatbin(std::string_view bytes, std::vector<FatbinImage>* images, size_t* size, std::string* error) {
  if (bytes.size() < kFatbinHeaderSize || field<uint32_t>(bytes.data()) != kFatbinMagic) {
    *error = "no fat binary header";
    return false;
  }
  size_t header_size = field<uint16_t>(bytes.data() + 6);
  uint64_t images_size = field<uint64_t>(bytes.data() + 8);
  if (header_size < kFatbinHeaderSize || header_size > bytes.size() || images_size > bytes.size() - header_size) {
    *error = "fat binary runs past its end";
    return false;
  }
  std::string_view body = bytes.substr(0, header_size + images_size);
  images->clear();
  for (size_t offset = header_size; offset < body.size();) {
    FatbinImage image;
    if (!read_image(body, offset, &image, &offset, error)) {
      return false;
    }
    images->push_back(image);
  }
  *size = body.size();
  return true;
}

// The driver JIT-compiles the newest PTX whose target is not above the device. Machine code
// (ELF) never runs here.
int32_t choose_image(const std::vector<FatbinImage>& images, int32_t cc) {
  int32_t chosen = -1;
  for (size_t i = 0; i < images.size(); ++i) {
    const FatbinImage& image = images[i];
    if (image.kind == ImageKind::ptx && image.arch <= cc && (chosen < 0 || image.arch > images[chosen].arch)) {
      chosen = static_cast<int32_t>(i);
    }
  }
  return chosen;
}

}  // namespace emucuda::detail
