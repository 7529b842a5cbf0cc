# Sources of the programming run.
target_sources(tarvex_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProgramRun.cpp ${CMAKE_CURRENT_LIST_DIR}/ProgramRun.h)
target_sources(tarvex_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ScaleUpdateHandoff.h)
