/*
 * Points DISPLAY at the window-managed server for the object's lifetime and asks that server about
 * its windows and pixels. Each query opens its own xcb connection to name_ and closes it on
 * return, so the queries share no connection state. A failed connection or a missing reply yields
 * 0, an empty rectangle or a null image.
 */
#include "ManagedDisplay.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace talmor::test {

namespace {

struct Connection {
  // xcb_connect returns a connection object even on failure, so ok() must hold before root() reads
  // the setup data.
  explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~Connection() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
  xcb_connection_t* c;
};

// xcb replies come from malloc and belong to the caller; a null reply is simply not freed.
template <typename Reply>
std::unique_ptr<Reply, decltype(&std::free)> Own(Reply* reply) {
  return {reply, &std::free};
}

}  // namespace

ManagedDisplay::ManagedDisplay() {
  const char* managed = std::getenv("TALMOR_TEST_WM_DISPLAY");
  if (managed == nullptr || managed[0] == '\0') return;
  name_ = managed;
  const char* current = std::getenv("DISPLAY");
  // Kept apart from previous_ so that an unset DISPLAY is unset again, not restored as an empty
  // string.
  hadPrevious_ = current != nullptr;
  if (hadPrevious_) previous_ = current;
  setenv("DISPLAY", name_.c_str(), 1);
}

ManagedDisplay::~ManagedDisplay() {
  if (name_.empty()) return;
  if (hadPrevious_) {
    setenv("DISPLAY", previous_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

uint32_t ManagedDisplay::ActiveWindow() const {
  Connection x(name_);
  if (!x.ok()) return 0;
  const char* atomName = "_NET_ACTIVE_WINDOW";
  const auto atom = Own(xcb_intern_atom_reply(
      x.c, xcb_intern_atom(x.c, 0, static_cast<uint16_t>(std::strlen(atomName)), atomName), nullptr));
  if (!atom) return 0;
  const auto reply = Own(xcb_get_property_reply(
      x.c, xcb_get_property(x.c, 0, x.root(), atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
  // The length is in bytes, and one window id takes 4; an absent property has length 0.
  if (!reply || xcb_get_property_value_length(reply.get()) < 4) return 0;
  return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

QRect ManagedDisplay::WindowRect(uint32_t window) const {
  Connection x(name_);
  if (!x.ok()) return {};
  const auto geometry = Own(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, window), nullptr));
  // Geometry gives a position relative to the parent, which may be the window manager's frame, so
  // the window's origin is translated to root coordinates instead.
  const auto at = Own(xcb_translate_coordinates_reply(x.c, xcb_translate_coordinates(x.c, window, x.root(), 0, 0),
                                                      nullptr));
  if (!geometry || !at) return {};
  return QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
}

QImage ManagedDisplay::Grab(const QRect& area) const {
  Connection x(name_);
  if (!x.ok() || area.isEmpty()) return {};
  const auto image = Own(xcb_get_image_reply(
      x.c,
      xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<int16_t>(area.x()),
                    static_cast<int16_t>(area.y()), static_cast<uint16_t>(area.width()),
                    static_cast<uint16_t>(area.height()), ~0U),
      nullptr));
  // The fixture's servers are 24 bits deep: 32 bits a pixel, as QImage's RGB32.
  if (!image || image->depth != 24) return {};
  // Bytes per row: 20000 bytes for a 100x50 area give 400.
  const int stride = xcb_get_image_data_length(image.get()) / area.height();
  // The QImage only wraps the reply's buffer, which is freed on return, hence the deep copy.
  return QImage(xcb_get_image_data(image.get()), area.width(), area.height(), stride, QImage::Format_RGB32).copy();
}

}  // namespace talmor::test
