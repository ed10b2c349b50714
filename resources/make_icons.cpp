// Draws the program's two icons, 32 x 32 and 16 x 16 in 16 colours, and writes them as .ico files:
//   make_icons <folder>   writes corvane32.ico (icon group 200) and corvane16.ico (group 300).
// A build tool of its own, run on the build machine; its output is committed beside it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The 16 colours of the classic VGA palette, as blue, green, red, reserved.
const std::uint8_t kPalette[16][4] = {
    {0, 0, 0, 0},       {0, 0, 128, 0},     {0, 128, 0, 0},     {0, 128, 128, 0},
    {128, 0, 0, 0},     {128, 0, 128, 0},   {128, 128, 0, 0},   {192, 192, 192, 0},
    {128, 128, 128, 0}, {0, 0, 255, 0},     {0, 255, 0, 0},     {0, 255, 255, 0},
    {255, 0, 0, 0},     {255, 0, 255, 0},   {255, 255, 0, 0},   {255, 255, 255, 0},
};
constexpr int kClear = -1;
constexpr int kNavy = 4, kBlack = 0, kWhite = 15, kYellow = 11, kCyan = 14, kGrey = 8;

// The picture: a dark blue tile with a white arrow to the right above a yellow arrow to the left,
// the two directions of a transfer. size is 32 or 16; returns palette indexes or kClear per pixel,
// top row first.
std::vector<int> Draw(int size) {
  std::vector<int> px(static_cast<std::size_t>(size * size), kClear);
  auto at = [&](int x, int y) -> int& { return px[static_cast<std::size_t>(y * size + x)]; };
  const int s = size / 16;  // pixels per unit of a 16-unit grid
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int ux = x / s, uy = y / s;
      const bool corner = (ux == 0 || ux == 15) && (uy == 0 || uy == 15);
      if (corner) continue;
      const bool edge = ux == 0 || ux == 15 || uy == 0 || uy == 15;
      at(x, y) = edge ? kBlack : kNavy;
    }
  }
  // Arrow shapes on the 16-unit grid: a shaft of rows and a head that narrows to its point.
  auto arrow = [&](int row, bool right, int colour) {
    for (int uy = row - 3; uy <= row + 3; ++uy) {
      for (int ux = 2; ux <= 13; ++ux) {
        const int d = uy > row ? uy - row : row - uy;  // distance from the arrow's axis
        const int tip = right ? 13 - ux : ux - 2;      // distance from the point
        const bool head = tip <= 3 && d <= tip;
        const bool shaft = tip > 3 && d <= 1;
        if (!head && !shaft) continue;
        for (int y = uy * s; y < (uy + 1) * s; ++y)
          for (int x = ux * s; x < (ux + 1) * s; ++x) at(x, y) = colour;
      }
    }
  };
  arrow(4, true, kWhite);
  arrow(11, false, kYellow);
  if (size >= 32) {  // a cyan rim on the large icon
    for (int x = 2; x < size - 2; ++x) at(x, 1) = kCyan;
    for (int x = 2; x < size - 2; ++x) at(x, size - 2) = kGrey;
  }
  return px;
}

void Put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// One icon file with one 4-bit image: directory, bitmap header, palette, colour rows, mask rows.
std::vector<std::uint8_t> MakeIco(int size) {
  const std::vector<int> px = Draw(size);
  const int xorStride = ((size * 4 + 31) / 32) * 4;
  const int andStride = ((size + 31) / 32) * 4;
  const std::uint32_t imageBytes = 40 + 16 * 4 + static_cast<std::uint32_t>((xorStride + andStride) * size);
  std::vector<std::uint8_t> b;
  Put16(b, 0);  // reserved
  Put16(b, 1);  // icon
  Put16(b, 1);  // one image
  b.push_back(static_cast<std::uint8_t>(size));
  b.push_back(static_cast<std::uint8_t>(size));
  b.push_back(16);  // colours
  b.push_back(0);
  Put16(b, 1);  // planes
  Put16(b, 4);  // bits per pixel
  Put32(b, imageBytes);
  Put32(b, 6 + 16);  // offset of the image
  Put32(b, 40);
  Put32(b, static_cast<std::uint32_t>(size));
  Put32(b, static_cast<std::uint32_t>(size * 2));  // colour rows and mask rows
  Put16(b, 1);
  Put16(b, 4);
  Put32(b, 0);  // no compression
  Put32(b, static_cast<std::uint32_t>((xorStride + andStride) * size));
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 16);
  Put32(b, 0);
  for (const auto& c : kPalette) b.insert(b.end(), c, c + 4);
  for (int y = size - 1; y >= 0; --y) {  // bottom row first
    std::vector<std::uint8_t> row(static_cast<std::size_t>(xorStride), 0);
    for (int x = 0; x < size; ++x) {
      const int v = px[static_cast<std::size_t>(y * size + x)];
      const std::uint8_t c = static_cast<std::uint8_t>(v == kClear ? 0 : v);
      row[static_cast<std::size_t>(x / 2)] |= (x % 2 == 0) ? static_cast<std::uint8_t>(c << 4) : c;
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  for (int y = size - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(andStride), 0);
    for (int x = 0; x < size; ++x)
      if (px[static_cast<std::size_t>(y * size + x)] == kClear)
        row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  if (!WriteFile(dir + "/corvane32.ico", MakeIco(32)) || !WriteFile(dir + "/corvane16.ico", MakeIco(16))) {
    std::fprintf(stderr, "make_icons: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
