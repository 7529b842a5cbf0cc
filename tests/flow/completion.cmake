# frmSuccessUpdate tests.
pkg_check_modules(FLOW_TEST_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
tarvex_add_test(test_completion LABEL flow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_completion.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../gateway/ServerProcess.cpp ${CMAKE_CURRENT_LIST_DIR}/../gateway/ServerProcess.h
  LIBS PkgConfig::FLOW_TEST_SQLITE3
  DEPENDS tarvex-server)
target_include_directories(test_completion PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../gateway)
