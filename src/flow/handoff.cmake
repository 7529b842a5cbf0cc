# Sources of frmCheckScale and frmSuccess.
