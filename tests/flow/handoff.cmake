# frmCheckScale and frmSuccess tests.
