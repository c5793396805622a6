#include "framework/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quillmere::framework {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

struct Unref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

RgbaImage from_pixbuf(GdkPixbuf* pixbuf) {
  std::unique_ptr<GdkPixbuf, Unref> with_alpha;
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    with_alpha.reset(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    pixbuf = with_alpha.get();
  }
  RgbaImage out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const std::size_t row = static_cast<std::size_t>(out.width) * 4;
  out.rgba.resize(row * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + row * static_cast<std::size_t>(y), pixels + static_cast<std::size_t>(stride) * y, row);
  return out;
}

// One format's loader, fed the whole buffer.
Result<RgbaImage> load_as(const char* type, std::string_view bytes) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  auto failed = [&](std::string_view what) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(what);
    if (error != nullptr) g_error_free(error);
    return fail(std::move(text));
  };
  if (!loader) return failed("no image loader");
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error)) {
    (void)gdk_pixbuf_loader_close(loader.get(), nullptr);
    return failed("the image cannot be decoded");
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) return failed("the image cannot be decoded");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return fail("the image cannot be decoded");
  return from_pixbuf(pixbuf);
}

// The image loader of GdkPixbuf reads BMP entries only, so the ICO directory is read here: the best entry
// is decoded as PNG when it is one, else handed on alone in an ICO of its own.
Result<RgbaImage> load_ico(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t count = le16(data + 4);
  if (count == 0) return fail("the icon file holds no image");
  if (bytes.size() < 6 + 16 * count) return fail("the icon directory is truncated");
  std::size_t best = count;
  std::uint64_t best_area = 0;
  unsigned best_depth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* entry = data + 6 + 16 * i;
    const std::uint64_t width = entry[0] == 0 ? 256 : entry[0];
    const std::uint64_t height = entry[1] == 0 ? 256 : entry[1];
    const unsigned depth = le16(entry + 6);
    const std::uint32_t size = le32(entry + 8), offset = le32(entry + 12);
    if (size == 0 || offset > bytes.size() || size > bytes.size() - offset) return fail("an icon image lies outside the file");
    if (width * height > best_area || (width * height == best_area && depth > best_depth)) {
      best = i;
      best_area = width * height;
      best_depth = depth;
    }
  }
  const unsigned char* entry = data + 6 + 16 * best;
  const std::uint32_t size = le32(entry + 8), offset = le32(entry + 12);
  std::string_view image = bytes.substr(offset, size);
  if (image.starts_with(kPngSignature)) return load_as("png", image);
  std::string single;
  single.append(bytes.substr(0, 4));
  single.append("\x01\x00", 2);
  std::string dir(reinterpret_cast<const char*>(entry), 16);
  const std::uint32_t new_offset = 6 + 16;
  for (int b = 0; b < 4; ++b) dir[12 + b] = static_cast<char>((new_offset >> (8 * b)) & 0xff);
  single += dir;
  single.append(image);
  return load_as("ico", single);
}

}  // namespace

Result<RgbaImage> decode_image(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return load_as("png", bytes);
  if (bytes.size() >= 6 && bytes.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return load_ico(bytes);
  return fail("the image format is not supported (PNG and ICO are)");
}

RgbaImage scale_image(const RgbaImage& image, int size) {
  if (image.width <= 0 || image.height <= 0 || size <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return {};
  // GdkPixbuf only reads the pixels here.
  std::unique_ptr<GdkPixbuf, Unref> source(gdk_pixbuf_new_from_data(const_cast<guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                    image.width, image.height, image.width * 4,
                                                                    nullptr, nullptr));
  std::unique_ptr<GdkPixbuf, Unref> scaled(gdk_pixbuf_scale_simple(source.get(), size, size, GDK_INTERP_BILINEAR));
  return from_pixbuf(scaled.get());
}

}  // namespace quillmere::framework
