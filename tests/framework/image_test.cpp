// Decoding the tray's icon files: PNG, and ICO with PNG or BMP images inside.
#include "framework/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// A picture whose top-left pixel is red and every other pixel blue, half transparent.
std::vector<std::uint8_t> marked(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0, rgba[i + 1] = 0, rgba[i + 2] = 255, rgba[i + 3] = 128;
  }
  rgba[0] = 255, rgba[1] = 0, rgba[2] = 0, rgba[3] = 255;
  return rgba;
}

std::string png(int size) {
  auto pixels = marked(size);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                               nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr));
  std::string out(buffer, length);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 32-bit DIB as icon files hold it: bottom-up BGRA rows at double height, then the AND mask.
std::string bmp(int size) {
  auto pixels = marked(size);
  std::string out;
  le(out, 40, 4), le(out, size, 4), le(out, size * 2, 4), le(out, 1, 2), le(out, 32, 2);
  for (int i = 0; i < 6; ++i) le(out, 0, 4);
  for (int y = size - 1; y >= 0; --y)
    for (int x = 0; x < size; ++x) {
      const auto* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      out += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0]), static_cast<char>(p[3])};
    }
  out.append(static_cast<std::size_t>((size + 31) / 32 * 4 * size), '\0');
  return out;
}

std::string ico(const std::vector<std::pair<int, std::string>>& images) {
  std::string out;
  le(out, 0, 2), le(out, 1, 2), le(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  std::string body;
  for (const auto& [size, payload] : images) {
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(0), out.push_back(0);
    le(out, 1, 2), le(out, 32, 2), le(out, static_cast<std::uint32_t>(payload.size()), 4),
        le(out, offset + static_cast<std::uint32_t>(body.size()), 4);
    body += payload;
  }
  return out + body;
}

void expect_marked(const framework::RgbaImage& image, int size) {
  ASSERT_EQ(image.width, size);
  ASSERT_EQ(image.height, size);
  ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(size) * size * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(image.rgba.begin(), image.rgba.begin() + 4), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(image.rgba.end() - 4, image.rgba.end()), (std::vector<std::uint8_t>{0, 0, 255, 128}));
}

TEST(DecodeImage, PngAndIconsWithPngOrBmpImages) {
  auto plain = framework::decode_image(png(20));
  ASSERT_TRUE(plain) << plain.error();
  expect_marked(*plain, 20);

  auto png_icon = framework::decode_image(ico({{16, png(16)}, {32, png(32)}, {24, png(24)}}));
  ASSERT_TRUE(png_icon) << png_icon.error();
  expect_marked(*png_icon, 32);

  auto bmp_icon = framework::decode_image(ico({{16, bmp(16)}, {32, bmp(32)}}));
  ASSERT_TRUE(bmp_icon) << bmp_icon.error();
  expect_marked(*bmp_icon, 32);

  // The largest image wins, whatever its kind.
  auto mixed = framework::decode_image(ico({{48, bmp(48)}, {32, png(32)}}));
  ASSERT_TRUE(mixed) << mixed.error();
  expect_marked(*mixed, 48);
}

TEST(DecodeImage, TheShippedStatusIcons) {
  for (const char* name : {"icon-normal.ico", "icon-done.ico", "icon-danger.ico", "icon-warning.ico"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/icons/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = framework::decode_image(bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 64);
  }
}

TEST(DecodeImage, RefusesWhatItCannotRead) {
  std::string truncated = ico({{16, png(16)}});
  truncated.resize(10);
  std::string outside = ico({{16, png(16)}});
  outside[6 + 12] = static_cast<char>(0xff);  // the image's offset points past the end
  std::string broken_png = png(16).substr(0, 8) + "not the header of any picture";
  const std::pair<std::string, std::string> cases[] = {
      {"", "the image format is not supported (PNG and ICO are)"},
      {"GIF89a......", "the image format is not supported (PNG and ICO are)"},
      {truncated, "the icon directory is truncated"},
      {outside, "an icon image lies outside the file"},
      {std::string("\0\0\1\0\0\0", 6), "the icon file holds no image"},
  };
  for (const auto& [bytes, error] : cases) {
    auto image = framework::decode_image(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), error);
  }
  EXPECT_FALSE(framework::decode_image(broken_png));
}

TEST(ScaleImage, ScalesToTheSquareAndRefusesEmptyPictures) {
  framework::RgbaImage image{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 200)};
  auto scaled = framework::scale_image(image, 16);
  EXPECT_EQ(scaled.width, 16);
  EXPECT_EQ(scaled.rgba.size(), 16u * 16 * 4);
  EXPECT_EQ(scaled.rgba[0], 200);
  EXPECT_EQ(framework::scale_image(framework::RgbaImage{4, 4, {}}, 16).width, 0);
}

}  // namespace
}  // namespace quillmere
