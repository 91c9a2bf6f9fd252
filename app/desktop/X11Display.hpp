#pragma once

struct _XDisplay;
struct xcb_connection_t;

namespace dovra {

// The program's X11 connection (the one the Qt application holds); null when the session is
// not X11 or no application object exists. Main thread only.
_XDisplay* x11Display();
xcb_connection_t* x11Connection();

}  // namespace dovra
