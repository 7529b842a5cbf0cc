# Programming run tests.
tarvex_add_test(test_program_run LABEL scale SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_program_run.cpp ${CMAKE_CURRENT_LIST_DIR}/test_program_fake.h)
tarvex_add_test(test_program_window LABEL scale SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_program_window.cpp ${CMAKE_CURRENT_LIST_DIR}/test_program_fake.h)
