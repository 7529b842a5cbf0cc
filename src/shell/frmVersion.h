#pragma once

#include "app/Form.h"

// The new-version offer. Only the members other windows read exist so far.
class frmVersion : public Form {
    Q_OBJECT
public:
    static frmVersion& instance() { return formInstance<frmVersion>(); }
    frmVersion() : Form(QStringLiteral("New Version Available")) {}

    bool NewVersion = false;  // true while the user is leaving the new-version offer
    bool AskExit = false;

protected:
    void createControls(QWidget*) override {}
};
