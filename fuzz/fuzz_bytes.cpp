#include "fuzz/fuzz_bytes.h"

#include <algorithm>

namespace fuzz {

Bytes Input::Take(std::size_t n) {
  const std::size_t count = std::min(n, size_ - std::min(at_, size_));
  Bytes bytes(data_ + at_, data_ + at_ + count);
  at_ += count;
  return bytes;
}

Bytes Input::Sized(std::size_t limit) {
  return Take(std::min<std::size_t>(U16(), limit));
}

namespace {

// The structures of `bytes` that walk inside it, back to back from its start.
std::vector<Bytes> Templates(const Bytes& bytes) {
  std::vector<Bytes> all;
  std::size_t at = 0;
  while (at + 4 <= bytes.size() && bytes[at + 1] >= 4) {
    std::size_t p = at + bytes[at + 1];
    while (p + 1 < bytes.size() && !(bytes[p] == 0 && bytes[p + 1] == 0))
      ++p;
    if (p + 1 >= bytes.size() || bytes[at] == 127) break;
    all.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(p + 2));
    at = p + 2;
  }
  if (all.empty()) all.push_back({0xC0, 4, 0, 0, 0, 0});
  return all;
}

Bytes GeneratedImage(std::uint16_t count, std::uint8_t order, std::uint16_t firstHandle,
                     std::uint8_t step, std::uint16_t spare, const Bytes& templateBytes) {
  const std::vector<Bytes> templates = Templates(templateBytes);
  constexpr std::size_t kEnd = 6;  // the end-of-table structure
  std::vector<Bytes> structures;
  std::size_t length = kEnd;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes& s = templates[i % templates.size()];
    if (length + s.size() > 0xFFFF) break;
    structures.push_back(s);
    length += s.size();
  }
  // Handles first, first + step, ... (wrapping in 16 bits), then put in the order asked for.
  std::vector<std::uint16_t> handles(structures.size());
  for (std::size_t i = 0; i < handles.size(); ++i)
    handles[i] = static_cast<std::uint16_t>(firstHandle + i * (step == 0 ? 1 : step));
  switch (order % 4) {
    case 1:
      std::reverse(handles.begin(), handles.end());
      break;
    case 2: {
      std::uint32_t state = 0x9E3779B9u ^ firstHandle ^ (count << 16);
      for (std::size_t i = handles.size(); i > 1; --i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::swap(handles[i - 1], handles[state % i]);
      }
      break;
    }
    case 3:
      for (std::size_t i = 0; i + 1 < handles.size(); i += 2)
        std::swap(handles[i], handles[i + 1]);
      break;
    default:
      break;
  }
  Bytes image;
  image.reserve(length + spare);
  for (std::size_t i = 0; i < structures.size(); ++i) {
    structures[i][2] = static_cast<std::uint8_t>(handles[i]);
    structures[i][3] = static_cast<std::uint8_t>(handles[i] >> 8);
    image.insert(image.end(), structures[i].begin(), structures[i].end());
  }
  image.insert(image.end(), {127, 4, 0, 0, 0, 0});
  image.resize(std::min<std::size_t>(image.size() + spare, 0xFFFF), 0);
  return image;
}

}  // namespace

Bytes ReadImage(Input& in) {
  if ((in.U8() & 1) == 0) return in.Sized();
  const std::uint8_t few = in.U8();
  const auto count = static_cast<std::uint16_t>(few << (in.U8() % 7));
  const std::uint8_t order = in.U8();
  const std::uint16_t firstHandle = in.U16();
  const std::uint8_t step = in.U8();
  const std::uint16_t spare = in.U16();
  return GeneratedImage(count, order, firstHandle, step, spare, in.Sized());
}

void WriteRawImage(const Bytes& image, Output& out) {
  out.U8(0);
  out.Sized(image);
}

void WriteGeneratedImage(std::uint8_t few, std::uint8_t scale, std::uint8_t order,
                         std::uint16_t firstHandle, std::uint8_t step, std::uint16_t spare,
                         const Bytes& templates, Output& out) {
  out.U8(1);
  out.U8(few);
  out.U8(scale);
  out.U8(order);
  out.U16(firstHandle);
  out.U8(step);
  out.U16(spare);
  out.Sized(templates);
}

}  // namespace fuzz
