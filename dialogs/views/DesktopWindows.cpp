/*
 * Asks the X server about windows and sends it requests, over the connection that Qt already
 * holds. Each query waits for its reply, and a missing reply, as for a window that has just gone,
 * becomes an empty or default answer instead of an error. OtherDialogs joins most of the helpers:
 * it walks the root's children, finds the client inside each and keeps those with the dialog
 * class. Nothing is cached but the root window, so answers are snapshots that may be out of date
 * by the next call.
 */
#include "views/DesktopWindows.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>

namespace {

// Replies of xcb are the caller's to free.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// A null reply is fine here: unique_ptr does not call its deleter for null.
template <typename Reply>
ReplyPtr<Reply> Own(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// Source indication of a pager in _NET_ACTIVE_WINDOW requests.
constexpr uint32_t kSourcePager = 2;
// The property lives on the X server, so a dialog in another process can read it too.
constexpr const char* kReturnProperty = "_TALMOR_RETURN_FOCUS";

}  // namespace

std::unique_ptr<DesktopWindows> DesktopWindows::OfApplication() {
  // nativeInterface gives null when Qt runs on a platform other than X11, which is how Wayland is
  // told apart.
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return nullptr;
  return std::make_unique<DesktopWindows>(x11->connection());
}

// Takes the root of the first screen. The connection is only borrowed and is not closed here.
DesktopWindows::DesktopWindows(xcb_connection_t* connection) : connection_(connection) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  if (screen != nullptr) root_ = screen->root;
}

uint32_t DesktopWindows::Atom(const char* name) const {
  // The 0 means that the server creates the atom if no one has used the name yet, so a private
  // property needs no registration. Each call is a round trip.
  const auto reply = Own(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

uint32_t DesktopWindows::WindowProperty(uint32_t window, const char* name) const {
  // Reads a single 32-bit unit from offset 0. If the property has another type, the server returns
  // no value bytes, and the length check below turns that into 0, just as for a missing property.
  const auto reply = Own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, Atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return 0;
  return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

bool DesktopWindows::ManagerRuns() const {
  const uint32_t check = WindowProperty(root_, "_NET_SUPPORTING_WM_CHECK");
  // The property can outlive a window manager that died, so the window it names must still exist.
  return check != 0 && Exists(check);
}

uint32_t DesktopWindows::ActiveWindow() const {
  // Without a running manager the active-window property may be a leftover, so it is not
  // consulted.
  if (!ManagerRuns()) return 0;
  return WindowProperty(root_, "_NET_ACTIVE_WINDOW");
}

void DesktopWindows::Activate(uint32_t window) const {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom("_NET_ACTIVE_WINDOW");
  event.data.data32[0] = kSourcePager;
  event.data.data32[1] = XCB_CURRENT_TIME;
  // The event goes to the root while event.window names the target; with these two masks it
  // reaches the window manager, which listens on the root.
  xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  // xcb queues requests, and no reply is awaited here that would push this one out.
  xcb_flush(connection_);
}

bool DesktopWindows::Exists(uint32_t window) const {
  if (window == 0) return false;
  const auto reply = Own(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window),
                                                         nullptr));
  return reply != nullptr;
}

QString DesktopWindows::ClassOf(uint32_t window) const {
  // The length counts 32-bit units, so 64 reads up to 256 bytes.
  const auto reply = Own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
  if (!reply) return {};
  // The value need not end in a zero byte, so this length bounds the strnlen below.
  const int length = xcb_get_property_value_length(reply.get());
  const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  // "instance\0class\0": the instance is the program's name.
  return QString::fromLatin1(value, static_cast<qsizetype>(strnlen(value, static_cast<std::size_t>(length))));
}

bool DesktopWindows::IsDialogWindow(uint32_t window) const {
  return window != 0 && ClassOf(window) == QLatin1String(kDialogClass);
}

bool DesktopWindows::AcceptsFocus(uint32_t window) const {
  const auto reply = Own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
  // Flags and input are the first two 32-bit values, hence 8 bytes. A window without usable hints
  // counts as taking the focus.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 8) return true;
  const auto* hints = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // Without the input hint a window takes the focus; with it, as the hint says.
  constexpr uint32_t kInputHint = 1;
  // Flags 1 with input 0 gives false; flags 2 with input 0 gives true, because the input value is
  // not marked as set.
  return (hints[0] & kInputHint) == 0 || hints[1] != 0;
}

std::vector<uint32_t> DesktopWindows::TopLevelWindows() const {
  std::vector<uint32_t> windows;
  const auto tree = Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // Copied out because the reply is freed on return. The server lists children from bottom to top,
  // and OtherDialogs passes that order on.
  windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
  return windows;
}

uint32_t DesktopWindows::ClientOf(uint32_t window) const {
  // A window with a class is itself the client, as when no manager has put a frame around it.
  if (!ClassOf(window).isEmpty()) return window;
  // A window manager's frame: the client sits inside it, a level or two down.
  const auto tree = Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
  if (!tree) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    if (!ClassOf(children[i]).isEmpty()) return children[i];
    const auto inner = Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, children[i]), nullptr));
    // A child may vanish between the two queries; the search goes on with the next one.
    if (!inner) continue;
    const xcb_window_t* grand = xcb_query_tree_children(inner.get());
    for (int j = 0; j < xcb_query_tree_children_length(inner.get()); ++j) {
      if (!ClassOf(grand[j]).isEmpty()) return grand[j];
    }
  }
  return 0;
}

QRect DesktopWindows::FrameOf(uint32_t topLevel) const {
  const auto geometry = Own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, topLevel), nullptr));
  if (!geometry) return {};
  // A top-level is a child of the root: its position is on the screen already.
  const int border = geometry->border_width;
  // X gives the size without the border but the position with it: width 300 with a border of 2
  // becomes 304, and x stays as it is.
  return QRect(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border);
}

std::vector<DesktopWindows::Shown> DesktopWindows::OtherDialogs(uint32_t own) const {
  std::vector<Shown> shown;
  for (const uint32_t topLevel : TopLevelWindows()) {
    const auto attributes = Own(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, topLevel), nullptr));
    // Withdrawn or minimised windows still exist in the tree, so only viewable ones count as up.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const uint32_t client = ClientOf(topLevel);
    // Own is compared with both, since it may sit inside a frame or be the top-level itself. If
    // own is 0, nothing is left out on its account.
    if (client == 0 || client == own || topLevel == own || !IsDialogWindow(client)) continue;
    // The client is the window to activate later, while the frame gives the space really covered
    // on the screen.
    shown.push_back({client, FrameOf(topLevel)});
  }
  return shown;
}

void DesktopWindows::SetReturnWindow(uint32_t window, uint32_t returnTo) const {
  // Replaces an earlier value, so a window has one return window at a time; ReturnWindow gives 0
  // if none was set.
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, Atom(kReturnProperty), XCB_ATOM_WINDOW, 32, 1,
                      &returnTo);
  xcb_flush(connection_);
}

uint32_t DesktopWindows::ReturnWindow(uint32_t window) const { return WindowProperty(window, kReturnProperty); }
