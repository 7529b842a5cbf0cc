#pragma once

#include <functional>

// Where the scale update window hands over when a run ends: the real windows by default,
// replaceable by tests; an empty one does nothing.
struct ScaleUpdateHandoff {
    std::function<void()> showSuccessUpdate;  // after a verified update: the completion window, not modal
    std::function<void()> showCheckScale;     // after an unusable update file: the link window again
};
