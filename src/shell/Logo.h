#pragma once

class QLabel;

// Puts the product logo into a label; a missing picture leaves the label empty.
void showLogo(QLabel* label);
