# Sources of frmSuccessUpdate.
