# Sources of frmCheckScale and frmSuccess.
target_sources(tarvex_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/frmCheckScale.cpp ${CMAKE_CURRENT_LIST_DIR}/frmCheckScale.h
  ${CMAKE_CURRENT_LIST_DIR}/frmSuccess.cpp ${CMAKE_CURRENT_LIST_DIR}/frmSuccess.h)
