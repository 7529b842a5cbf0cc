#pragma once

#include <functional>

// Where the scale update window hands over when a run ends. The update flow fills these in;
// an empty one does nothing.
struct ScaleUpdateHandoff {
    std::function<void()> showSuccessUpdate;  // after a verified update: the completion window, not modal
    std::function<void()> showCheckScale;     // after an unusable update file: the link window again
};
