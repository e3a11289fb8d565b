#pragma once

// Enter and Return press the button that has the keyboard focus, as Space does, the way desktop
// apps answer the keyboard. Fields and the rows that handle the keys themselves keep them.

class QQuickWindow;

namespace Kavro {

// Lives as long as `window`.
void installKeyboardActivation(QQuickWindow& window);

}  // namespace Kavro
