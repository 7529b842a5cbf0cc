/*
 * Sets up a titled 420 by 240 window without controls.
 */
#include "scale/frmChoosePort.h"

frmChoosePort::frmChoosePort() : Form(QStringLiteral("Tarvex Scale Connection")) {}

void frmChoosePort::createControls(QWidget* w) { w->resize(420, 240); }
