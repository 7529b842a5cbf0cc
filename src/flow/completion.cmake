# Sources of frmSuccessUpdate.
target_sources(tarvex_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/frmSuccessUpdate.cpp ${CMAKE_CURRENT_LIST_DIR}/frmSuccessUpdate.h)
