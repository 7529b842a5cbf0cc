# frmSuccessUpdate tests.
