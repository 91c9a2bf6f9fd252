#pragma once

namespace dovra::InjectedKeys {

// Keys this program synthesizes (the paste through XTest) reach every XInput2 listener
// exactly like the user's own, and the server does not say who sent them: looking only at
// the XTest device would also hide remote desktops and on-screen keyboards. So a sender
// announces each synthetic key event just before sending it, and the hold-key monitor drops
// the matching raw event. Announcements not matched within 2 s are forgotten.
// Safe from any thread.
void announce(unsigned keycode, bool press);

// True, and the announcement is used up, when this event was announced.
bool consume(unsigned keycode, bool press);

}  // namespace dovra::InjectedKeys
