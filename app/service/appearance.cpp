/*
 * Hands the page's dark-mode flag to the shell context, ignoring a null one.
 */
#include "appearance.h"

#include "shell/context.h"

namespace app {

void SetDarkAppearance(shell::Context* context, bool dark) {
  if (context != nullptr) context->SetDarkAppearance(dark);
}

void EnablePictureInPicture(shell::Context*, int) {}

}  // namespace app
