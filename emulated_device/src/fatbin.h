// nvcc's fat binaries: the wrapper a unit registers, the container inside it and its images,
// and the image a device runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emucuda::detail {

enum class ImageKind : uint16_t { ptx = 1, elf = 2 };

struct FatbinImage {
  ImageKind kind = ImageKind::ptx;
  int32_t arch = 0;  // the target's compute capability, major * 10 + minor
  bool compressed = false;
  // A PTX image's text without the padding that follows it; an ELF image's bytes.
  std::string_view payload;
};

// The fat binary that nvcc's wrapper (the argument of __cudaRegisterFatBinary) points to, as
// long as its own header says. False, with `error` set, for anything else.
bool fatbin_of_wrapper(const void* wrapper, std::string_view* fatbin, std::string* error);

// Reads the fat binary at the start of `bytes`: its images, and in `size` the bytes it spans
// (containers are laid end to end in a linked object). False, with `error` set, when the
// bytes are not a fat binary or an image runs past its end.
bool read_fatbin(std::string_view bytes, std::vector<FatbinImage>* images, size_t* size, std::string* error);

// CUDA 13 emits no target below 7.5: older generations have only stand-in images
// (emucuda/standin.h).
constexpr int32_t kOldestToolkitTarget = 75;

// The PTX image that a device of compute capability `cc` runs, as the CUDA driver chooses
// it, or -1 for none.
int32_t choose_image(const std::vector<FatbinImage>& images, int32_t cc);

}  // namespace emucuda::detail
