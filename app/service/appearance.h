// Window appearance: the native window follows the page's light or dark mode.
//
// SetDarkAppearance passes the flag to the shell, which switches GTK's
// gtk-application-prefer-dark-theme setting on the main thread (remembered until the window
// exists). Picture in picture has no counterpart in the Linux web view: EnablePictureInPicture
// does nothing and the page hides its button.
//
// Both may be called from any thread and return at once; a null context (before the start hook)
// makes them do nothing.
#pragma once

namespace shell {
class Context;
}

namespace app {

void SetDarkAppearance(shell::Context* context, bool dark);

// The attempts count of the original design is kept so callers read the same; it is unused.
void EnablePictureInPicture(shell::Context* context, int attempts);

}  // namespace app
