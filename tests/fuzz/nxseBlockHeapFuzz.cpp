// libFuzzer target for the block heap over arbitrary block images. The
// input's first byte picks the usable size and start offset, the next U
// bytes are the image, the rest are operations (allocate, resize, free,
// get, walk both ways, free space). Only the engine's exceptions may come
// out, and nothing may be read or written outside the image (ASan).
#include <cstdint>
#include <cstring>
#include <vector>

#include "nxseBlockHeapEngineNonfragmenting.h"

using namespace nx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kSizes[] = {64, 128, 512, 4092};
  const uint32_t u = kSizes[data[0] & 3];
  const uint16_t h = (data[0] & 4) ? 24 : 16;
  ++data;
  --size;
  // An exact-size buffer, so ASan sees any access past the image.
  std::vector<uint8_t> image(u, 0);
  std::memcpy(image.data(), data, std::min<size_t>(u, size));
  data += std::min<size_t>(u, size);
  size -= std::min<size_t>(u, size);
  TnxNonfragmentingBlockHeapEngine engine(nullptr, h, u);
  if (size == 0) engine.InitBlock(image.data());
  for (size_t i = 0; i + 2 < size; i += 3) {
    const uint8_t op = data[i];
    const uint16_t value = uint16_t(data[i + 1] | data[i + 2] << 8);
    uint16_t length = 0, segment = 0;
    uint32_t n = 0;
    try {
      switch (op % 7) {
        case 0:
          if (uint8_t* p = engine.AllocSegment(image.data(), value % (u + 8), segment))
            std::memset(p, op, value % (u + 8));
          break;
        case 1:
          if (uint8_t* p = engine.ResizeSegment(image.data(), value % 16, value >> 4))
            std::memset(p, op, value >> 4);
          break;
        case 2:
          engine.FreeSegment(image.data(), value % 32);
          break;
        case 3:
          if (uint8_t* p = engine.GetSegment(image.data(), value % 32, length))
            std::memset(p, op, length);
          break;
        case 4:
          while (uint8_t* p = engine.NextSegment(image.data(), n, length)) std::memset(p, op, length);
          break;
        case 5:
          n = 70000;
          while (uint8_t* p = engine.PriorSegment(image.data(), n, length)) std::memset(p, op, length);
          break;
        default:
          engine.GetFreeSpace(image.data());
          break;
      }
    } catch (const EnxBaseException&) {
    }
  }
  return 0;
}
