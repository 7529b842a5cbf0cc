#pragma once

#include "app/Form.h"

// The port-detection window. (Being built: controls and the scan come with the scale link.)
class frmChoosePort : public Form {
    Q_OBJECT
public:
    static frmChoosePort& instance() { return formInstance<frmChoosePort>(); }
    frmChoosePort();

    bool ErrorPort = false;

protected:
    void createControls(QWidget* w) override;
};
